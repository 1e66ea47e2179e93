#pragma once
// Orderable expanded indices as token sequences, for sorting and admitting a
// run in O(n log n). A pair is a pair token, then its parent's tokens, then
// its child's (an absent child is one token below every other); two indices
// compare as their sequences do, token by token. Tokens of one class order
// totally and tokens of two classes (domains, or Int and text identifiers, or
// value kinds without order) not at all: ordering by class first completes the
// partial order, and a pair has no order exactly when its first differing
// tokens are of two classes, neither an absent child.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "query/dynamic/index.hpp"

namespace rozodudo::query {

class IndexTokens {
 public:
  explicit IndexTokens(const std::vector<const DynIndexView*>& run);
  // Lane-form indices (the elements `run[0..n)`), only their leaves resolved.
  IndexTokens(const std::vector<DynIndex>& indices, const std::uint32_t* run, std::size_t n, const GraphState& graph);
  IndexTokens(const IndexTokens&) = delete;
  IndexTokens& operator=(const IndexTokens&) = delete;

  std::uint32_t size() const { return static_cast<std::uint32_t>(starts_.size() - 1); }

  // The elements in the completed order, equal ones in run order.
  std::vector<std::uint32_t> sorted() const;

  // Whether some pair of the run has no order: some neighbours of the
  // completed order have none, since an element between two unordered ones
  // differs from one of them first in class.
  bool any_unordered(const std::vector<std::uint32_t>& sorted) const;

  // The first pair (i, k), i < k, by i then k, without order. Elements equal
  // in their first p tokens lie together in the completed order; among such a
  // group, whose (p+1)th tokens span several classes, each element is
  // unordered with the later ones of another class.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_unordered(const std::vector<std::uint32_t>& sorted) const;

 private:
  static constexpr std::uint32_t kEnd = 0;   // an absent child
  static constexpr std::uint32_t kPair = 1;  // a pair opens

  struct Token {
    std::uint32_t cls;
    const DynIndexView* leaf;  // none for the two above
  };

  struct Comparison {
    bool less;
    bool unordered;
    bool equal;
  };

  static std::uint32_t class_of(const DynIndexView& leaf);
  void push(const DynIndexView& index);
  static std::size_t leaf_count(const DynIndex& index);
  void push_lane(const DynIndex& index, const GraphState& graph);
  static PartialOrder order(const Token& a, const Token& b);
  static bool same(const Token& a, const Token& b);
  Comparison compare(std::uint32_t a, std::uint32_t b) const;

  std::vector<Token> tokens_;
  std::vector<std::uint32_t> starts_;
  std::vector<DynIndexView> leaves_;  // the leaves resolved, of lane-form indices
};

}  // namespace rozodudo::query
