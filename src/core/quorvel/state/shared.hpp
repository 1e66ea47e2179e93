#pragma once
// Shared<T>: a single-pointer handle to a reference-counted T. The atomic count
// lives in the same allocation as the value, so sharing a node between
// snapshots costs one increment and writers can ask whether they hold it alone.
#include <atomic>
#include <cstdint>
#include <utility>

namespace rozodudo {

template <class T>
class Shared {
 public:
  struct Box {
    template <class... A>
    explicit Box(A&&... args) : value(std::forward<A>(args)...) {}
    std::atomic<std::uint64_t> count{1};
    T value;
  };

  Shared() = default;
  Shared(const Shared& other) noexcept : box_(other.box_) { retain(box_); }
  Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Shared& operator=(const Shared& other) noexcept {
    retain(other.box_);
    release(std::exchange(box_, other.box_));
    return *this;
  }
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) release(std::exchange(box_, std::exchange(other.box_, nullptr)));
    return *this;
  }
  ~Shared() { release(box_); }

  template <class... A>
  static Shared make(A&&... args) {
    return adopt(new Box(std::forward<A>(args)...));
  }

  explicit operator bool() const { return box_ != nullptr; }
  const T& operator*() const { return box_->value; }
  const T* operator->() const { return &box_->value; }
  const T* get() const { return box_ ? &box_->value : nullptr; }

  // Whether no other holder can see the value. Acquire pairs with the release
  // of a dropped reference, so the other holder's reads happen before our writes.
  bool unique() const { return box_->count.load(std::memory_order_acquire) == 1; }
  std::uint64_t use_count() const { return box_ ? box_->count.load(std::memory_order_acquire) : 0; }

  // Write access, copying the value first when another holder shares it.
  T& make_mut() {
    if (!unique()) *this = make(box_->value);
    return box_->value;
  }

  void reset() noexcept { release(std::exchange(box_, nullptr)); }

  // Raw box access for handles that pack the pointer themselves (tagged nodes).
  Box* leak() && { return std::exchange(box_, nullptr); }
  static Shared adopt(Box* box) {
    Shared s;
    s.box_ = box;
    return s;
  }
  static void retain(Box* box) noexcept {
    if (box) box->count.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Box* box) noexcept {
    if (box && box->count.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      delete box;
    }
  }

  friend bool operator==(const Shared& a, const Shared& b) { return a.box_ == b.box_; }

 private:
  Box* box_ = nullptr;
};

}  // namespace rozodudo
