#pragma once
// The hash maps and sets of the whole system: flat open-addressing tables of
// our own, whose growth is ours, so that a refused allocation leaves a table
// exactly as it was.
//
// One block holds a table's slots, then its control bytes (hash_group.hpp):
// one a slot, the sentinel, then a copy of the first fifteen so that a group
// read near the end wraps round. A capacity is a power of two less one: with
// the sentinel's position the ring is a power of two. A key's hash gives its
// first group (the bits above the tag, salted with the block's address, so
// that two tables do not share a layout) and its tag. A table holds 7/8 of its
// capacity; one of at most fifteen slots, which every probe reads whole, holds
// all of them and never leaves a tombstone.
//
// Every allocation comes before any change: a growth allocates the new block,
// then moves the elements into it, which cannot fail (keys and values move
// without throwing; a map's key, const in its slot, is moved out of the old
// slot just before that slot is destroyed, as a node handle moves it). An
// element whose construction may throw is built apart before its slot is
// taken. So a refused allocation throws std::bad_alloc from a table that is as
// it was: same elements, same capacity. A capacity whose block no allocator
// could give is refused the same way, before its size is computed.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/hash/hash.h"
#include "core/hash_group.hpp"

namespace rozodudo {
namespace hash_table_detail {

// Texts hash and compare as views, so that a table of std::string finds a
// std::string_view (or Abseil's) without a copy, and the reverse.
template <class T>
std::string_view text_view(const T& text) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text;
  } else {
    return std::string_view(text.data(), text.size());
  }
}
struct TextHash {
  using is_transparent = void;
  template <class T>
  std::size_t operator()(const T& text) const {
    return absl::Hash<std::string_view>()(text_view(text));
  }
};
struct TextEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return text_view(a) == text_view(b);
  }
};
template <class K>
inline constexpr bool kIsText = std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;
template <class K>
using DefaultHash = std::conditional_t<kIsText<K>, TextHash, absl::Hash<K>>;
template <class K>
using DefaultEq = std::conditional_t<kIsText<K>, TextEq, std::equal_to<K>>;

template <class K>
struct SetPolicy {
  using key_type = K;
  using mapped_type = void;
  using value_type = K;
  using init_type = K;
  using reference = const K&;  // a set's elements are its keys: never changed in place
  using pointer = const K*;
  static const K& key(const K& element) { return element; }
  static void transfer(K* to, K* from) noexcept {
    ::new (static_cast<void*>(to)) K(std::move(*from));
    std::destroy_at(from);
  }
};

template <class K, class V>
struct MapPolicy {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using init_type = std::pair<K, V>;
  using reference = value_type&;
  using pointer = value_type*;
  static const K& key(const value_type& element) { return element.first; }
  // The key leaves the slot just before the slot is destroyed, unseen between.
  static void transfer(value_type* to, value_type* from) noexcept {
    ::new (static_cast<void*>(to)) value_type(std::move(const_cast<K&>(from->first)), std::move(from->second));
    std::destroy_at(from);
  }
};

template <class T, class = void>
inline constexpr bool kTransparent = false;
template <class T>
inline constexpr bool kTransparent<T, std::void_t<typename T::is_transparent>> = true;

// A lookup takes any key type when both the hash and the equality are
// transparent, and the table's key type otherwise.
template <bool kAny>
struct KeyArgOf {
  template <class Q, class K>
  using type = Q;
};
template <>
struct KeyArgOf<false> {
  template <class Q, class K>
  using type = K;
};

// Elements a table of `capacity` slots holds before it grows.
constexpr std::size_t growth_of(std::size_t capacity) { return capacity - capacity / 8; }
// The least capacity that holds `n` elements.
constexpr std::size_t capacity_for(std::size_t n) {
  if (n == 0) return 0;
  std::size_t capacity = 1;
  while (growth_of(capacity) < n) capacity = capacity * 2 + 1;
  return capacity;
}
// The least capacity of at least `n` slots.
constexpr std::size_t capacity_of_slots(std::size_t n) {
  std::size_t capacity = 0;
  while (capacity < n) capacity = capacity * 2 + 1;
  return capacity;
}
// The most an allocator gives: pointers into a block must have a difference.
inline constexpr auto kMostBlockBytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
// The largest capacity whose block of slots of `slot_bytes` and their control
// bytes fits in kMostBlockBytes, and for which the growth test's `size * 32`
// and `capacity * 25` cannot wrap.
constexpr std::size_t max_capacity(std::size_t slot_bytes) {
  const std::size_t most =
      std::min((kMostBlockBytes - kGroupWidth) / (slot_bytes + 1), std::numeric_limits<std::size_t>::max() / 32);
  return std::bit_floor(most + 1) - 1;
}

}  // namespace hash_table_detail

template <class Policy, class Hash, class Eq>
class FlatTable {
  using Ctrl = hash_table_detail::Ctrl;
  using Group = hash_table_detail::Group;
  using ProbeSequence = hash_table_detail::ProbeSequence;
  static constexpr std::size_t kWidth = hash_table_detail::kGroupWidth;
  static constexpr bool kIsMap = !std::is_void_v<typename Policy::mapped_type>;
  template <class Q>
  using key_arg = typename hash_table_detail::KeyArgOf<hash_table_detail::kTransparent<Hash> &&
                                                       hash_table_detail::kTransparent<Eq>>::template type<Q, typename Policy::key_type>;

 public:
  using key_type = typename Policy::key_type;
  using mapped_type = typename Policy::mapped_type;
  using value_type = typename Policy::value_type;
  using init_type = typename Policy::init_type;
  using hasher = Hash;
  using key_equal = Eq;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using allocator_type = std::allocator<value_type>;

  static_assert(std::is_nothrow_move_constructible_v<key_type>, "keys move into a grown table");
  static_assert(!kIsMap || std::is_nothrow_move_constructible_v<mapped_type>, "values move into a grown table");

  template <bool kConst>
  class Iterator {
    friend class FlatTable;

    template <bool>
    friend class Iterator;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename FlatTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const value_type&, typename Policy::reference>;
    using pointer = std::conditional_t<kConst, const value_type*, typename Policy::pointer>;

    Iterator() = default;
    template <bool kFrom>
      requires(kConst && !kFrom)
    Iterator(const Iterator<kFrom>& that) : ctrl_(that.ctrl_), slot_(that.slot_) {}

    reference operator*() const { return *slot_; }
    pointer operator->() const { return slot_; }
    Iterator& operator++() {
      ++ctrl_;
      ++slot_;
      skip_free();
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.ctrl_ == b.ctrl_; }

   private:
    Iterator(const Ctrl* ctrl, value_type* slot) : ctrl_(ctrl), slot_(slot) {}
    // Past empty and deleted slots, to a full one or the sentinel.
    void skip_free() {
      while (*ctrl_ < hash_table_detail::kSentinel) {
        const unsigned n = Group(ctrl_).free().leading_set();
        ctrl_ += n;
        slot_ += n;
      }
    }

    const Ctrl* ctrl_ = nullptr;
    value_type* slot_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  // Builds a lazily emplaced element in its slot.
  class constructor {
    friend class FlatTable;

   public:
    template <class... Args>
    void operator()(Args&&... args) const noexcept {
      ::new (static_cast<void*>(slot_)) value_type(std::forward<Args>(args)...);
    }

   private:
    explicit constructor(value_type* slot) : slot_(slot) {}
    value_type* slot_;
  };

  FlatTable() = default;
  explicit FlatTable(std::size_t bucket_count, const hasher& hash = hasher(), const key_equal& eq = key_equal())
      : hash_(hash), eq_(eq) {
    if (bucket_count != 0) adopt(allocate(hash_table_detail::capacity_of_slots(bucket_count)));
  }
  template <class It>
  FlatTable(It first, It last, std::size_t bucket_count = 0, const hasher& hash = hasher(),
            const key_equal& eq = key_equal())
      : FlatTable(bucket_count, hash, eq) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>)
      reserve(static_cast<std::size_t>(std::distance(first, last)));
    insert(first, last);
  }
  FlatTable(std::initializer_list<init_type> init, std::size_t bucket_count = 0, const hasher& hash = hasher(),
            const key_equal& eq = key_equal())
      : FlatTable(init.begin(), init.end(), bucket_count, hash, eq) {}

  // Each element is copied to the slot its hash finds, no compare made; the
  // slot is counted full once its copy is made, so that a throw midway leaves
  // a table the destructor takes apart.
  FlatTable(const FlatTable& that) : FlatTable(0, that.hash_, that.eq_) {
    if (that.size_ == 0) return;
    adopt(allocate(hash_table_detail::capacity_for(that.size_)));
    for (const_iterator it = that.begin(); it != that.end(); ++it) {
      const std::size_t hash = hash_(Policy::key(*it));
      const std::size_t i = find_free(hash);
      ::new (static_cast<void*>(slots_ + i)) value_type(*it);
      take(i, hash);
    }
  }
  FlatTable(FlatTable&& that) noexcept
      : hash_(std::move(that.hash_)), eq_(std::move(that.eq_)), ctrl_(that.ctrl_), slots_(that.slots_),
        capacity_(that.capacity_), size_(that.size_), growth_left_(that.growth_left_) {
    that.forget();
  }
  FlatTable& operator=(const FlatTable& that) {
    if (this != &that) {
      FlatTable copy(that);
      swap(copy);
    }
    return *this;
  }
  FlatTable& operator=(FlatTable&& that) noexcept {
    if (this != &that) {
      FlatTable taken(std::move(that));
      swap(taken);
    }
    return *this;
  }
  ~FlatTable() { release(); }

  // Iteration.

  iterator begin() {
    iterator it(ctrl_, slots_);
    it.skip_free();
    return it;
  }
  iterator end() { return iterator(ctrl_ + capacity_, nullptr); }
  const_iterator begin() const { return const_cast<FlatTable*>(this)->begin(); }
  const_iterator end() const { return const_cast<FlatTable*>(this)->end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // Size.

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t bucket_count() const { return capacity_; }
  std::size_t max_size() const { return hash_table_detail::growth_of(kMaxCapacity); }
  float load_factor() const { return capacity_ == 0 ? 0.0f : static_cast<float>(size_) / static_cast<float>(capacity_); }
  hasher hash_function() const { return hash_; }
  key_equal key_eq() const { return eq_; }
  allocator_type get_allocator() const { return allocator_type(); }

  // Lookups.

  template <class Q = key_type>
  iterator find(const key_arg<Q>& key) {
    return find_hashed(key, hash_(key));
  }
  template <class Q = key_type>
  const_iterator find(const key_arg<Q>& key) const {
    return const_cast<FlatTable*>(this)->find_hashed(key, hash_(key));
  }
  template <class Q = key_type>
  bool contains(const key_arg<Q>& key) const {
    return find(key) != end();
  }
  template <class Q = key_type>
  std::size_t count(const key_arg<Q>& key) const {
    return contains(key) ? 1 : 0;
  }
  template <class Q = key_type>
  std::pair<iterator, iterator> equal_range(const key_arg<Q>& key) {
    iterator it = find(key);
    if (it == end()) return {it, it};
    return {it, std::next(it)};
  }
  template <class Q = key_type>
  std::pair<const_iterator, const_iterator> equal_range(const key_arg<Q>& key) const {
    const_iterator it = find(key);
    if (it == end()) return {it, it};
    return {it, std::next(it)};
  }
  template <class Q = key_type>
    requires kIsMap
  auto& at(const key_arg<Q>& key) {
    iterator it = find(key);
    if (it == end()) throw std::out_of_range("HashMap::at: no such key");
    return it->second;
  }
  template <class Q = key_type>
    requires kIsMap
  const auto& at(const key_arg<Q>& key) const {
    return const_cast<FlatTable*>(this)->at(key);
  }
  // Fetches the control bytes and the first slot a key's lookup reads.
  template <class Q = key_type>
  void prefetch(const key_arg<Q>& key) const {
    const ProbeSequence seq(hash1(hash_(key)), capacity_);
    __builtin_prefetch(ctrl_ + seq.offset());
    __builtin_prefetch(slots_ + seq.offset());
  }

  // Inserts.

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (requires { key_of_args(args...); }) {
      const auto& key = key_of_args(args...);
      const std::size_t hash = hash_(key);
      if constexpr (std::is_nothrow_constructible_v<value_type, Args&&...>) {
        const auto [i, found] = find_or_prepare(key, hash);
        if (!found) ::new (static_cast<void*>(slots_ + i)) value_type(std::forward<Args>(args)...);
        return {at_index(i), !found};
      } else {
        if (iterator it = find_hashed(key, hash); it != end()) return {it, false};
        return {place(hash, init_type(std::forward<Args>(args)...)), true};
      }
    } else {
      init_type made(std::forward<Args>(args)...);
      const auto [i, found] = find_or_prepare(init_key(made), hash_(init_key(made)));
      if (!found) ::new (static_cast<void*>(slots_ + i)) value_type(std::move(made));
      return {at_index(i), !found};
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value)); }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, value_type> && std::is_constructible_v<init_type, T &&>)
  std::pair<iterator, bool> insert(T&& value) {
    return emplace(std::forward<T>(value));
  }
  iterator insert(const_iterator, const value_type& value) { return emplace(value).first; }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<init_type> init) { insert(init.begin(), init.end()); }

  template <class K, class... Args>
    requires kIsMap
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::size_t hash = hash_(key);
    if constexpr (std::is_nothrow_constructible_v<key_type, K&&> &&
                  std::is_nothrow_constructible_v<mapped_type, Args&&...>) {
      const auto [i, found] = find_or_prepare(key, hash);
      if (!found)
        ::new (static_cast<void*>(slots_ + i)) value_type(std::piecewise_construct,
                                                          std::forward_as_tuple(std::forward<K>(key)),
                                                          std::forward_as_tuple(std::forward<Args>(args)...));
      return {at_index(i), !found};
    } else {
      if (iterator it = find_hashed(key, hash); it != end()) return {it, false};
      return {place(hash, init_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                    std::forward_as_tuple(std::forward<Args>(args)...))),
              true};
    }
  }
  template <class K>
    requires kIsMap
  auto& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K, class V>
    requires kIsMap
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) it->second = std::forward<V>(value);
    return {it, inserted};
  }

  // `build(construct)` makes the element, with `construct(args...)`, in its
  // slot, which is counted full already: it must not throw (allocate what it
  // needs before the call).
  template <class Q = key_type, class F>
  iterator lazy_emplace(const key_arg<Q>& key, F&& build) {
    static_assert(std::is_nothrow_invocable_v<F&, const constructor&>, "a slot's builder must not throw");
    const auto [i, found] = find_or_prepare(key, hash_(key));
    if (!found) build(constructor(slots_ + i));
    return at_index(i);
  }

  // Erasures.

  template <class Q = key_type>
  std::size_t erase(const key_arg<Q>& key) {
    iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void erase(const_iterator it) { erase_at(static_cast<std::size_t>(it.ctrl_ - ctrl_)); }
  void erase(iterator it) { erase_at(static_cast<std::size_t>(it.ctrl_ - ctrl_)); }
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) erase(first++);
    return iterator(last.ctrl_, const_cast<value_type*>(last.slot_));
  }
  // A large table gives its block back; a small one keeps it for what comes.
  void clear() {
    if (capacity_ == 0) return;
    destroy_elements();
    if (capacity_ > 127) {
      deallocate(slots_);
      forget();
      return;
    }
    reset_ctrl();
    size_ = 0;
    growth_left_ = hash_table_detail::growth_of(capacity_);
  }

  // Capacity.

  // Room for `n` elements without growing; the tombstones go when it grows.
  // Past max_size() no capacity holds them (and capacity_for may not end).
  void reserve(std::size_t n) {
    if (n <= size_ + growth_left_) return;
    if (n > max_size()) throw std::bad_alloc();
    rebuild(std::max(hash_table_detail::capacity_for(n), capacity_));
  }
  // At least `n` slots and room for the elements; 0 fits the block to them.
  void rehash(std::size_t n) {
    const std::size_t fit = hash_table_detail::capacity_for(size_);
    if (n == 0) {
      if (size_ == 0) {
        release();
        forget();
      } else if (fit < capacity_ || tombstones() != 0) {
        rebuild(fit);
      }
      return;
    }
    if (n > kMaxCapacity) throw std::bad_alloc();
    const std::size_t target = std::max(hash_table_detail::capacity_of_slots(n), fit);
    if (target > capacity_) rebuild(target);
  }

  void swap(FlatTable& that) noexcept {
    using std::swap;
    swap(hash_, that.hash_);
    swap(eq_, that.eq_);
    swap(ctrl_, that.ctrl_);
    swap(slots_, that.slots_);
    swap(capacity_, that.capacity_);
    swap(size_, that.size_);
    swap(growth_left_, that.growth_left_);
  }
  friend void swap(FlatTable& a, FlatTable& b) noexcept { a.swap(b); }
  friend bool operator==(const FlatTable& a, const FlatTable& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& element : a) {
      const_iterator it = b.find(Policy::key(element));
      if (it == b.end()) return false;
      if constexpr (kIsMap) {
        if (!(it->second == element.second)) return false;
      }
    }
    return true;
  }

 private:
  static Ctrl tag(std::size_t hash) { return static_cast<Ctrl>(hash & 0x7F); }
  std::size_t hash1(std::size_t hash) const {
    return (hash >> 7) ^ (reinterpret_cast<std::uintptr_t>(ctrl_) >> 12);
  }
  std::size_t tombstones() const {
    return capacity_ == 0 ? 0 : hash_table_detail::growth_of(capacity_) - size_ - growth_left_;
  }

  template <class A>
    requires(!kIsMap && std::is_same_v<std::remove_cvref_t<A>, key_type>)
  static const key_type& key_of_args(const A& key) {
    return key;
  }
  template <class A>
    requires(kIsMap && requires(const A& pair) {
      requires std::is_same_v<std::remove_cvref_t<decltype(pair.first)>, key_type>;
    })
  static const key_type& key_of_args(const A& pair) {
    return pair.first;
  }
  template <class A, class B>
    requires(kIsMap && std::is_same_v<std::remove_cvref_t<A>, key_type>)
  static const key_type& key_of_args(const A& key, const B&) {
    return key;
  }
  static const key_type& init_key(const init_type& made) {
    if constexpr (kIsMap) {
      return made.first;
    } else {
      return made;
    }
  }

  iterator at_index(std::size_t i) { return iterator(ctrl_ + i, slots_ + i); }

  template <class Q>
  iterator find_hashed(const Q& key, std::size_t hash) {
    ProbeSequence seq(hash1(hash), capacity_);
    const Ctrl t = tag(hash);
    while (true) {
      const Group g(ctrl_ + seq.offset());
      for (unsigned k : g.match(t)) {
        const std::size_t i = seq.offset(k);
        if (eq_(Policy::key(slots_[i]), key)) [[likely]]
          return at_index(i);
      }
      if (g.empties()) [[likely]]
        return end();
      seq.next();
    }
  }

  // The slot of `key`, or the one a new element of `hash` takes, counted full
  // (the only step that may throw is the growth, before any change). A miss in
  // the first group takes that group's free slot while there is room.
  template <class Q>
  std::pair<std::size_t, bool> find_or_prepare(const Q& key, std::size_t hash) {
    ProbeSequence seq(hash1(hash), capacity_);
    const Ctrl t = tag(hash);
    for (bool first = true;; first = false) {
      const Group g(ctrl_ + seq.offset());
      for (unsigned k : g.match(t)) {
        const std::size_t i = seq.offset(k);
        if (eq_(Policy::key(slots_[i]), key)) [[likely]]
          return {i, true};
      }
      if (g.empties()) [[likely]] {
        if (first && growth_left_ != 0) [[likely]] {
          const std::size_t i = seq.offset(g.free().lowest());
          take(i, hash);
          return {i, false};
        }
        break;
      }
      seq.next();
    }
    return {prepare_insert(hash), false};
  }

  // The first empty or deleted slot on the probe of `hash`.
  std::size_t find_free(std::size_t hash) const {
    ProbeSequence seq(hash1(hash), capacity_);
    while (true) {
      if (const auto free = Group(ctrl_ + seq.offset()).free()) return seq.offset(free.lowest());
      seq.next();
    }
  }

  // Sets a slot's control byte and its copy past the sentinel.
  void set_ctrl(std::size_t i, Ctrl c) {
    ctrl_[i] = c;
    ctrl_[((i - (kWidth - 1)) & capacity_) + ((kWidth - 1) & capacity_)] = c;
  }
  void take(std::size_t i, std::size_t hash) {
    growth_left_ -= ctrl_[i] == hash_table_detail::kEmpty;
    set_ctrl(i, tag(hash));
    ++size_;
  }

  // The slot a new element of `hash` goes to, counted full; grows first when
  // there is no room, which is the only step that may throw.
  std::size_t prepare_insert(std::size_t hash) {
    std::size_t i = find_free(hash);
    if (growth_left_ == 0 && ctrl_[i] != hash_table_detail::kDeleted) [[unlikely]] {
      grow_for_one();
      i = find_free(hash);
    }
    take(i, hash);
    return i;
  }
  // An element built apart moves into its slot.
  iterator place(std::size_t hash, init_type&& made) {
    static_assert(std::is_nothrow_constructible_v<value_type, init_type&&>);
    const std::size_t i = prepare_insert(hash);
    ::new (static_cast<void*>(slots_ + i)) value_type(std::move(made));
    return at_index(i);
  }

  // A full table doubles; one whose room the tombstones took is rebuilt at its
  // capacity while its elements fill at most 25/32 of it.
  void grow_for_one() {
    if (capacity_ == 0) return rebuild(1);
    if (capacity_ > kWidth && size_ * 32 <= capacity_ * 25) return rebuild(capacity_);
    rebuild(capacity_ * 2 + 1);
  }

  // A single group sees every slot of a small table: its erasures leave no
  // tombstone. Elsewhere a slot may turn empty only if no run of a group's
  // width of used bytes holds it: no probe went past it.
  void erase_at(std::size_t i) {
    std::destroy_at(slots_ + i);
    --size_;
    if (capacity_ < kWidth || never_full(i)) {
      set_ctrl(i, hash_table_detail::kEmpty);
      ++growth_left_;
    } else {
      set_ctrl(i, hash_table_detail::kDeleted);
    }
  }
  bool never_full(std::size_t i) const {
    const unsigned before = Group(ctrl_ + ((i - kWidth) & capacity_)).empties().trailing_unmatched();
    const unsigned after = Group(ctrl_ + i).empties().leading_unmatched();
    return before + after < kWidth;
  }

  struct Block {
    value_type* slots;
    Ctrl* ctrl;
    std::size_t capacity;
  };
  static constexpr std::size_t kAlign = alignof(value_type);
  static constexpr std::size_t kMaxCapacity = hash_table_detail::max_capacity(sizeof(value_type));
  static constexpr std::size_t block_bytes(std::size_t capacity) {
    return capacity * sizeof(value_type) + capacity + kWidth;
  }
  // Every block is sized here: a larger capacity's size could wrap round.
  static Block allocate(std::size_t capacity) {
    static_assert(block_bytes(kMaxCapacity) <= hash_table_detail::kMostBlockBytes);
    if (capacity > kMaxCapacity) throw std::bad_alloc();
    void* p;
    if constexpr (kAlign > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      p = ::operator new(block_bytes(capacity), std::align_val_t(kAlign));
    } else {
      p = ::operator new(block_bytes(capacity));
    }
    auto* slots = static_cast<value_type*>(p);
    Ctrl* ctrl = reinterpret_cast<Ctrl*>(static_cast<unsigned char*>(p) + capacity * sizeof(value_type));
    return {slots, ctrl, capacity};
  }
  static void deallocate(value_type* slots) noexcept {
    if constexpr (kAlign > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(static_cast<void*>(slots), std::align_val_t(kAlign));
    } else {
      ::operator delete(static_cast<void*>(slots));
    }
  }
  void reset_ctrl() {
    std::memset(ctrl_, static_cast<unsigned char>(hash_table_detail::kEmpty), capacity_ + kWidth);
    ctrl_[capacity_] = hash_table_detail::kSentinel;
  }
  // An empty table on a fresh block.
  void adopt(const Block& block) {
    ctrl_ = block.ctrl;
    slots_ = block.slots;
    capacity_ = block.capacity;
    reset_ctrl();
    growth_left_ = hash_table_detail::growth_of(capacity_) - size_;
  }

  // The elements go to a new block of `capacity` slots, allocated first; each
  // moves to the first free slot its hash finds, with no compare.
  void rebuild(std::size_t capacity) {
    assert(hash_table_detail::growth_of(capacity) >= size_);
    const Block fresh = allocate(capacity);
    Ctrl* const old_ctrl = ctrl_;
    value_type* const old_slots = slots_;
    const std::size_t old_capacity = capacity_;
    adopt(fresh);
    for (std::size_t base = 0; base < old_capacity; base += kWidth) {
      for (unsigned k : Group(old_ctrl + base).full()) {
        const std::size_t j = base + k;
        if (j >= old_capacity) break;
        value_type* from = old_slots + j;
        const std::size_t hash = hash_(Policy::key(*from));
        const std::size_t i = find_free(hash);
        set_ctrl(i, tag(hash));
        Policy::transfer(slots_ + i, from);
      }
    }
    if (old_capacity != 0) deallocate(old_slots);
  }

  void destroy_elements() {
    if constexpr (!std::is_trivially_destructible_v<value_type>) {
      for (std::size_t i = 0; i < capacity_; ++i)
        if (hash_table_detail::is_full(ctrl_[i])) std::destroy_at(slots_ + i);
    }
  }
  void release() {
    if (capacity_ == 0) return;
    destroy_elements();
    deallocate(slots_);
  }
  void forget() {
    ctrl_ = const_cast<Ctrl*>(hash_table_detail::kNoSlots);
    slots_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    growth_left_ = 0;
  }

  [[no_unique_address]] hasher hash_;
  [[no_unique_address]] key_equal eq_;
  Ctrl* ctrl_ = const_cast<Ctrl*>(hash_table_detail::kNoSlots);
  value_type* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t growth_left_ = 0;  // elements that fit before the table grows: tombstones take room too
};

template <class K, class V, class Hash = hash_table_detail::DefaultHash<K>, class Eq = hash_table_detail::DefaultEq<K>>
using HashMap = FlatTable<hash_table_detail::MapPolicy<K, V>, Hash, Eq>;

template <class K, class Hash = hash_table_detail::DefaultHash<K>, class Eq = hash_table_detail::DefaultEq<K>>
using HashSet = FlatTable<hash_table_detail::SetPolicy<K>, Hash, Eq>;

}  // namespace rozodudo
