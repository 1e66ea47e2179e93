#pragma once
// The hash maps and sets of the whole system: Abseil's flat tables, grown apart.
//
// The Abseil tables set their new capacity before they allocate when they grow
// (and mark a slot full before they build the element in it): a refused
// allocation leaves a table its destructor cannot take apart. These tables never
// let one grow where an allocation may fail. Before an insert that may grow, the
// grown table's block is allocated first and handed to Abseil's own growth, which
// then cannot fail (its moves allocate nothing); an element that may throw while
// it is built is built apart too, before it is moved into its slot. A refused
// allocation therefore leaves the table as it was. The growth is Abseil's own
// (same capacities at the same sizes), so only a size/capacity compare is added
// to an insert.
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/thread_record.hpp"

namespace rozodudo {
namespace hash_table_detail {

template <class T, class = void>
struct MappedOf {
  using type = void;
};
template <class T>
struct MappedOf<T, std::void_t<typename T::mapped_type>> {
  using type = typename T::mapped_type;
};

// Abseil's growth rule, from its own helpers so that a new release keeps step:
// a table of capacity c holds CapacityToGrowth(c) elements before it grows.
inline std::size_t growth_of(std::size_t capacity) {
  return absl::container_internal::CapacityToGrowth(capacity);
}
inline std::size_t capacity_for(std::size_t elements) {
  return absl::container_internal::NormalizeCapacity(absl::container_internal::GrowthToLowerboundCapacity(elements));
}
// Past the widest probe group, a table at most 25/32 full drops its tombstones
// in place (no allocation) instead of growing.
inline constexpr std::size_t kWidestGroup = 16;

template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    // A block handed over ahead waits in the thread's record (`HandOver`).
    if (ThreadRecord* record = find_thread_record()) {
      HandedBlock& h = record->handed;
      if (h.block != nullptr && h.bytes == n * sizeof(T) && h.align == alignof(T)) [[unlikely]]
        return static_cast<T*>(std::exchange(h.block, nullptr));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) noexcept { return true; }
};

// The block of a table of `capacity` slots, allocated as Abseil will ask for it;
// freed at the end of the scope unless the table took it.
template <class Slot>
class HandOver {
  using Unit = absl::container_internal::AlignedType<alignof(Slot)>;

 public:
  explicit HandOver(std::size_t capacity)
      : handed_(thread_record().handed),
        units_((absl::container_internal::AllocSize(capacity, sizeof(Slot), alignof(Slot)) + sizeof(Unit) - 1) /
               sizeof(Unit)),
        block_(std::allocator<Unit>().allocate(units_)) {
    handed_ = {block_, units_ * sizeof(Unit), alignof(Unit)};
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() {
    if (handed_.block == block_) {
      handed_ = {};
      std::allocator<Unit>().deallocate(block_, units_);
    }
  }
  bool taken() const { return handed_.block != block_; }

 private:
  HandedBlock& handed_;
  std::size_t units_;
  Unit* block_;
};

}  // namespace hash_table_detail

template <class Base>
class GrownApartTable : private Base {
 public:
  using typename Base::allocator_type;
  using typename Base::const_iterator;
  using typename Base::const_pointer;
  using typename Base::const_reference;
  using typename Base::difference_type;
  using typename Base::hasher;
  using typename Base::init_type;
  using typename Base::iterator;
  using typename Base::key_equal;
  using typename Base::key_type;
  using typename Base::pointer;
  using typename Base::reference;
  using typename Base::size_type;
  using typename Base::value_type;
  using mapped_type = typename hash_table_detail::MappedOf<Base>::type;
  using constructor = typename Base::constructor;

  GrownApartTable() = default;
  explicit GrownApartTable(std::size_t bucket_count, const hasher& hash = hasher(), const key_equal& eq = key_equal())
      : Base(bucket_count, hash, eq) {}  // a throw here leaves no table to take apart
  template <class It>
  GrownApartTable(It first, It last, std::size_t bucket_count = 0, const hasher& hash = hasher(),
                  const key_equal& eq = key_equal())
      : Base(bucket_count_for(first, last, bucket_count), hash, eq) {
    insert(first, last);
  }
  GrownApartTable(std::initializer_list<init_type> init, std::size_t bucket_count = 0, const hasher& hash = hasher(),
                  const key_equal& eq = key_equal())
      : GrownApartTable(init.begin(), init.end(), bucket_count, hash, eq) {}

  GrownApartTable(const GrownApartTable& that)
      : Base(reserved_for(that.size()), that.hash_function(), that.key_eq(), that.get_allocator()) {
    for (const value_type& element : that) insert_new(element);
  }
  GrownApartTable(GrownApartTable&& that) noexcept : Base(std::move(that)), erased_(std::exchange(that.erased_, 0)) {}
  GrownApartTable& operator=(const GrownApartTable& that) {
    if (this != &that) {
      GrownApartTable copy(that);
      swap(copy);
    }
    return *this;
  }
  GrownApartTable& operator=(GrownApartTable&& that) noexcept {
    Base::operator=(std::move(that));
    erased_ = std::exchange(that.erased_, 0);
    return *this;
  }
  ~GrownApartTable() = default;

  using Base::begin;
  using Base::bucket_count;
  using Base::capacity;
  using Base::cbegin;
  using Base::cend;
  using Base::contains;
  using Base::count;
  using Base::empty;
  using Base::end;
  using Base::equal_range;
  using Base::find;
  using Base::get_allocator;
  using Base::hash_function;
  using Base::key_eq;
  using Base::load_factor;
  using Base::max_size;
  using Base::prefetch;
  using Base::size;

  template <class K>
  decltype(auto) at(const K& key) {
    return Base::at(key);
  }
  template <class K>
  decltype(auto) at(const K& key) const {
    return Base::at(key);
  }

  // Inserts.

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (std::is_nothrow_constructible_v<init_type, Args&&...>) {
      if (room_for_one()) [[likely]] return Base::emplace(std::forward<Args>(args)...);
      init_type made(std::forward<Args>(args)...);
      if (auto it = find(key_of(made)); it != end()) return {it, false};
      grow_for_one();
      return Base::emplace(std::move(made));
    } else if constexpr (requires { key_of_args(args...); }) {
      if (auto it = find(key_of_args(args...)); it != end()) return {it, false};
      init_type made(std::forward<Args>(args)...);
      if (!room_for_one()) grow_for_one();
      return Base::emplace(std::move(made));
    } else {
      init_type made(std::forward<Args>(args)...);
      if (auto it = find(key_of(made)); it != end()) return {it, false};
      if (!room_for_one()) grow_for_one();
      return Base::emplace(std::move(made));
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value)); }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, value_type>)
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
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    if constexpr (std::is_nothrow_constructible_v<key_type, K&&> &&
                  std::is_nothrow_constructible_v<mapped_type, Args&&...>) {
      if (room_for_one()) [[likely]] return Base::try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
      if (auto it = find(key); it != end()) return {it, false};
      grow_for_one();
      return Base::try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    } else {
      if (auto it = find(key); it != end()) return {it, false};
      init_type made(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                     std::forward_as_tuple(std::forward<Args>(args)...));
      if (!room_for_one()) grow_for_one();
      return Base::emplace(std::move(made));
    }
  }
  template <class K>
  auto& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) it->second = std::forward<V>(value);
    return {it, inserted};
  }

  // `build` runs after the slot is counted full: it must not throw (allocate what
  // it needs before the call).
  template <class K, class F>
  iterator lazy_emplace(const K& key, F&& build) {
    static_assert(std::is_nothrow_invocable_v<F&, const constructor&>, "a slot's builder must not throw");
    if (!room_for_one()) [[unlikely]] {
      if (auto it = find(key); it != end()) return it;
      grow_for_one();
    }
    return Base::lazy_emplace(key, std::forward<F>(build));
  }

  // Capacity.

  // As Abseil's: room for `n` elements without growing, tombstones aside.
  void reserve(std::size_t n) {
    const std::size_t c = capacity();
    if (n <= size() || (c != 0 && n + erased_ <= hash_table_detail::growth_of(c))) return;
    if (n > max_size()) throw std::bad_alloc();
    std::size_t target = hash_table_detail::capacity_for(n);
    rebuild(target < c ? c : target);
  }
  void rehash(std::size_t n) {
    const std::size_t c = capacity();
    if (n == 0 && c == 0) return;
    if (n == 0 && size() == 0) {
      Base::rehash(0);  // frees, allocates nothing
      erased_ = 0;
      return;
    }
    const std::size_t target =
        absl::container_internal::NormalizeCapacity(n | absl::container_internal::GrowthToLowerboundCapacity(size()));
    if (n == 0 || target > c) rebuild(target);
  }

  // Erasures: each may leave a tombstone, which eats into the room left.

  template <class K>
  std::size_t erase(const K& key) {
    const std::size_t erased = Base::erase(key);
    erased_ += erased;
    return erased;
  }
  void erase(iterator it) {
    Base::erase(it);
    ++erased_;
  }
  void erase(const_iterator it) {
    Base::erase(it);
    ++erased_;
  }
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) erase(first++);
    return end();
  }
  void clear() {
    Base::clear();
    erased_ = 0;
  }

  void swap(GrownApartTable& that) noexcept {
    Base::swap(that);
    std::swap(erased_, that.erased_);
  }
  friend void swap(GrownApartTable& a, GrownApartTable& b) noexcept { a.swap(b); }
  friend bool operator==(const GrownApartTable& a, const GrownApartTable& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  static constexpr bool kIsMap = !std::is_void_v<mapped_type>;
  static_assert(std::is_nothrow_move_constructible_v<key_type>, "keys move into a grown table");
  static_assert(!kIsMap || std::is_nothrow_move_constructible_v<mapped_type>, "values move into a grown table");

  static const auto& key_of(const init_type& element) {
    if constexpr (kIsMap) {
      return element.first;
    } else {
      return element;
    }
  }
  static const key_type& key_in(const value_type& element) {
    if constexpr (kIsMap) {
      return element.first;
    } else {
      return element;
    }
  }
  template <class A>
    requires(!kIsMap)
  static const A& key_of_args(const A& key) {
    return key;
  }
  template <class A>
    requires(kIsMap && requires(const A& pair) { pair.first; })
  static const auto& key_of_args(const A& pair) {
    return pair.first;
  }
  template <class A, class B>
    requires kIsMap
  static const A& key_of_args(const A& key, const B&) {
    return key;
  }

  template <class It>
  static std::size_t bucket_count_for(It first, It last, std::size_t bucket_count) {
    if (bucket_count != 0) return bucket_count;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      return absl::container_internal::GrowthToLowerboundCapacity(static_cast<std::size_t>(std::distance(first, last)));
    } else {
      return 0;
    }
  }
  static std::size_t reserved_for(std::size_t n) {
    return n == 0 ? 0 : absl::container_internal::GrowthToLowerboundCapacity(n);
  }

  // A copied element, built apart when its copy may throw.
  void insert_new(const value_type& element) {
    if constexpr (std::is_nothrow_constructible_v<init_type, const value_type&>) {
      Base::emplace(element);
    } else {
      init_type made(element);
      Base::emplace(std::move(made));
    }
  }

  // Whether one more element fits without Abseil growing the table: the room
  // left is the growth of the capacity less the size and the tombstones, and
  // there are at most as many tombstones as erasures since the table was built.
  bool room_for_one() const {
    const std::size_t c = capacity();
    if (c == 0) return false;
    const std::size_t s = size();
    if (s + erased_ < hash_table_detail::growth_of(c)) return true;
    return c > hash_table_detail::kWidestGroup && s * 32 <= c * 25;
  }

  // Abseil's growth made apart: a full table doubles; one whose room only the
  // tombstones may have eaten doubles too past one group (as Abseil would when
  // they fill it), or is rebuilt at its capacity, which drops them.
  void grow_for_one() {
    const std::size_t c = capacity();
    if (c == 0) return rebuild(1);
    if (size() < hash_table_detail::growth_of(c) && c <= hash_table_detail::kWidestGroup) return rebuild(c);
    rebuild(c * 2 + 1);
  }

  // A larger capacity: Abseil's own growth, on a block allocated first, so that
  // a refused allocation throws before this table is touched. Its moves place
  // each element at the first free slot its hash finds, without a compare. A
  // map's key is const in its slot and copies: where that copy may throw, and
  // where only the tombstones go (the same capacity), the elements go over to a
  // table allocated apart, by merge or moved to their slots.
  void rebuild(std::size_t capacity) {
    if constexpr (std::is_nothrow_constructible_v<value_type, value_type&&>) {
      if (capacity > this->capacity()) {
        hash_table_detail::HandOver<typename Base::slot_type> block(capacity);
        Base::rehash(capacity);
        assert(block.taken() && "the grown table took the block allocated for it");
        erased_ = 0;
        return;
      }
    }
    Base taken(capacity, hash_function(), key_eq(), get_allocator());
    Base::swap(taken);  // this table is the grown one, empty; `taken` holds the elements
    erased_ = 0;
    if constexpr (std::is_nothrow_constructible_v<value_type, value_type&&>) {
      const hasher hash = hash_function();
      // A set's iterators are const; the element in its slot is not.
      for (const value_type& element : taken)
        Base::emplace_at(Base::prepare_insert(hash(key_in(element))), std::move(const_cast<value_type&>(element)));
    } else {
      Base::merge(taken);
    }
  }

  std::size_t erased_ = 0;
};

template <class K, class V, class Hash = typename absl::flat_hash_map<K, V>::hasher,
          class Eq = typename absl::flat_hash_map<K, V, Hash>::key_equal>
using HashMap = GrownApartTable<absl::flat_hash_map<K, V, Hash, Eq, hash_table_detail::TableAllocator<std::pair<const K, V>>>>;

template <class K, class Hash = typename absl::flat_hash_set<K>::hasher,
          class Eq = typename absl::flat_hash_set<K, Hash>::key_equal>
using HashSet = GrownApartTable<absl::flat_hash_set<K, Hash, Eq, hash_table_detail::TableAllocator<K>>>;

}  // namespace rozodudo
