#pragma once
#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/hash/mix.hpp"

namespace rozodudo::py {

// The objects of a typed value column's words or texts, handed out again when
// one repeats: a result's values often do (means and sums of small integers, a
// value broadcast to its group, a category's name), and one shared immutable
// object spares an allocation and a release each. Direct-mapped by the word's
// hash (a text's slot keeps its hash and is checked against the text itself);
// a column whose values seldom repeat stops looking after a trial. One table
// holds values of one column form only, words or texts.
class RepeatedValues {
 public:
  // For a view of `length` elements: a short one does not look at all.
  explicit RepeatedValues(std::size_t length)
      : slots_count_(std::min(kMostSlots, std::bit_floor(length / 4 | 1))), off_(length < kLeastLength) {}
  RepeatedValues(RepeatedValues&& other) noexcept
      : slots_(std::move(other.slots_)),
        slots_count_(other.slots_count_),
        looked_(other.looked_),
        found_(other.found_),
        off_(other.off_) {}
  RepeatedValues& operator=(RepeatedValues&&) = delete;
  ~RepeatedValues() { clear(); }

  // The object of `word`, made by `make(word)` when not held (null when that failed).
  template <class Make>
  PyObject* get(std::uint64_t word, Make make) {
    if (off_) return make(word);
    if (!slots_) slots_ = std::make_unique<Slot[]>(slots_count_);
    Slot& slot = slots_[mixhash::mix(word, mixhash::kOdd1) & (slots_count_ - 1)];
    ++looked_;
    if (slot.object && slot.word == word) return found(slot);
    PyObject* made = make(word);
    if (!made) return nullptr;
    Py_XSETREF(slot.object, Py_NewRef(made));
    slot.word = word;
    judge();
    return made;
  }

  // The same for a text (null when it could not be made).
  PyObject* get_text(std::string_view text) {
    auto make = [&] { return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); };
    if (off_) return make();
    if (!slots_) slots_ = std::make_unique<Slot[]>(slots_count_);
    const std::uint64_t hash = mixhash::text_hash(text, mixhash::kOdd2);
    Slot& slot = slots_[hash & (slots_count_ - 1)];
    ++looked_;
    if (slot.object && slot.word == hash) {
      Py_ssize_t size = 0;
      const char* held = nullptr;
      if (PyUnicode_IS_COMPACT_ASCII(slot.object)) {
        held = static_cast<const char*>(PyUnicode_DATA(slot.object));
        size = PyUnicode_GET_LENGTH(slot.object);
      } else if (!(held = PyUnicode_AsUTF8AndSize(slot.object, &size))) {
        return nullptr;
      }
      if (static_cast<std::size_t>(size) == text.size() && std::memcmp(held, text.data(), text.size()) == 0) {
        return found(slot);
      }
    }
    PyObject* made = make();
    if (!made) return nullptr;
    Py_XSETREF(slot.object, Py_NewRef(made));
    slot.word = hash;
    judge();
    return made;
  }

 private:
  static constexpr std::size_t kLeastLength = 4096;
  static constexpr std::size_t kMostSlots = 16384;
  static constexpr std::size_t kTrial = 16384;
  struct Slot {
    std::uint64_t word = 0;
    PyObject* object = nullptr;
  };
  PyObject* found(const Slot& slot) {
    ++found_;
    PyObject* object = Py_NewRef(slot.object);
    judge();
    return object;
  }
  // After the trial: too few repeats and the view stops looking.
  void judge() {
    if (looked_ == kTrial && found_ * 4 < looked_) {
      off_ = true;
      clear();
    }
  }
  void clear() {
    if (!slots_) return;
    for (std::size_t i = 0; i < slots_count_; ++i) Py_XDECREF(slots_[i].object);
    slots_.reset();
  }
  std::unique_ptr<Slot[]> slots_;
  std::size_t slots_count_;
  std::size_t looked_ = 0;
  std::size_t found_ = 0;
  bool off_;
};

}  // namespace rozodudo::py
