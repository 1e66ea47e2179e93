#pragma once
// A column that copies share until one of them is written: the writer copies
// it first. Layers that an element-wise step derives from another keep the
// other's group ids and member indices this way instead of copying them.
// Only a column's one builder writes it, so a count of one means no reader
// can see the write. Large columns of ids are kept for later ones when freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/lasting.hpp"
#include "query/element/fresh_cells.hpp"

namespace rozodudo::query {

template <class T>
class SharedColumn {
 public:
  SharedColumn() = default;
  SharedColumn(std::vector<T> cells) { *this = std::move(cells); }  // NOLINT: a column is its cells
  SharedColumn& operator=(std::vector<T> cells) {
    cells_ = cells.empty() && cells.capacity() == 0 ? nullptr : make_cells(std::move(cells));
    return *this;
  }

  std::size_t size() const { return cells_ ? cells_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* data() const { return cells_ ? cells_->data() : nullptr; }
  const T& operator[](std::size_t i) const { return (*cells_)[i]; }
  const T& front() const { return cells_->front(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const std::vector<T>& cells() const { return cells_ ? *cells_ : none(); }
  operator const std::vector<T>&() const { return cells(); }  // NOLINT: read as the vector it is
  bool shares(const SharedColumn& other) const { return cells_ && cells_ == other.cells_; }
  friend bool operator==(const SharedColumn& a, const std::vector<T>& b) { return a.cells() == b; }

  // The cells to write, copied first while another column shares them.
  std::vector<T>& edit() {
    if (!cells_) cells_ = make_cells({});
    else if (cells_.use_count() != 1) cells_ = make_cells(*cells_);
    return *cells_;
  }
  void push_back(const T& value) { edit().push_back(value); }
  void push_back(T&& value) { edit().push_back(std::move(value)); }
  void reserve(std::size_t n) { edit().reserve(n); }
  void clear() { cells_.reset(); }

 private:
  static std::shared_ptr<std::vector<T>> make_cells(std::vector<T> cells) {
    if constexpr (std::is_same_v<T, std::uint32_t>)
      return std::shared_ptr<std::vector<T>>(new std::vector<T>(std::move(cells)), [](std::vector<T>* gone) {
        keep_column(*gone);
        delete gone;
      });
    else
      return std::make_shared<std::vector<T>>(std::move(cells));
  }
  static const std::vector<T>& none() {
    static const Lasting<std::vector<T>> empty;
    return *empty;
  }

  std::shared_ptr<std::vector<T>> cells_;
};

}  // namespace rozodudo::query
