#pragma once
// Storage cursors expose one `next()` that gives an optional item (or a pointer,
// null at the end). CursorRange lets any of them drive a range-for loop.
#include <cstddef>
#include <utility>  // std::in_place

namespace rozodudo {

template <class Cursor>
class CursorRange {
  using Item = decltype(std::declval<Cursor&>().next());

 public:
  explicit CursorRange(Cursor cursor) : cursor_(std::move(cursor)) {}
  // Builds the cursor in place: a walk holding its own stack is never moved.
  template <class... Args>
  explicit CursorRange(std::in_place_t, Args&&... args) : cursor_(std::forward<Args>(args)...) {}

  class iterator {
   public:
    explicit iterator(Cursor* cursor) : cursor_(cursor), item_(cursor->next()) {}
    decltype(auto) operator*() const { return *item_; }
    iterator& operator++() {
      item_ = cursor_->next();
      return *this;
    }
    bool operator==(std::nullptr_t) const { return !item_; }

   private:
    Cursor* cursor_;
    Item item_;
  };

  iterator begin() { return iterator(&cursor_); }
  std::nullptr_t end() const { return nullptr; }

 private:
  Cursor cursor_;
};

}  // namespace rozodudo
