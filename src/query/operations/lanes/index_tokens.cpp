// The index tokens that order expanded indices: each index of a run read as a
// sequence of tokens, the run sorted by them, and the pairs without order
// found among neighbours and then group by group.
#include "query/operations/lanes/index_tokens.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "query/operations/lanes/counting_pass.hpp"

namespace rozodudo::query {

// Element k owns the tokens from starts_[k] up to starts_[k + 1]; the extra entry pushed after the
// loop closes the last element, and size() is one less than the entries. Leaf tokens keep the
// pointers of `run`, so the views must outlive this object.
IndexTokens::IndexTokens(const std::vector<const DynIndexView*>& run) {
  starts_.reserve(run.size() + 1);
  for (const DynIndexView* index : run) {
    starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
    push(*index);
  }
  starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
}

IndexTokens::IndexTokens(const std::vector<DynIndex>& indices, const std::uint32_t* run, std::size_t n,
                         const GraphState& graph) {
  // A first walk counts the leaves so that the reservation covers them all: if leaves_ grew while
  // push_lane appends, tokens already written would point to freed views.
  std::size_t leaves = 0;
  for (std::size_t k = 0; k < n; ++k) leaves += leaf_count(indices[run[k]]);
  leaves_.reserve(leaves);  // tokens point into it
  starts_.reserve(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
    push_lane(indices[run[k]], graph);
  }
  starts_.push_back(static_cast<std::uint32_t>(tokens_.size()));
}

std::vector<std::uint32_t> IndexTokens::sorted() const {
  std::vector<std::uint32_t> order(size());
  std::iota(order.begin(), order.end(), 0);
  // Equal elements by element: the sort need not be stable, so a long run is sorted on the pool.
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const Comparison c = compare(a, b);
    return c.equal ? a < b : c.less;
  };
  if (order.size() < kPooledSortFrom) std::sort(order.begin(), order.end(), less);
  else loops::parallel_sort(order.begin(), order.end(), less);
  return order;
}

bool IndexTokens::any_unordered(const std::vector<std::uint32_t>& sorted) const {
  for (std::size_t k = 1; k < sorted.size(); ++k)
    if (compare(sorted[k - 1], sorted[k]).unordered) return true;
  return false;
}

// Expects the order given by sorted(). For each element it finds the smallest later element
// without order to it, refining groups token by token instead of comparing all pairs.
std::optional<std::pair<std::uint32_t, std::uint32_t>> IndexTokens::first_unordered(
    const std::vector<std::uint32_t>& sorted) const {
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::uint32_t> partner(size(), kNone);
  struct Group {
    std::uint32_t lo, hi, depth;
  };
  // A group is a stretch [lo, hi) of `sorted` whose elements agree in their first `depth` tokens.
  // The order in which groups are taken does not matter, since partner keeps a minimum.
  std::vector<Group> groups{{0, size(), 0}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (element, class)
  while (!groups.empty()) {
    const Group g = groups.back();
    groups.pop_back();
    // Testing the first element's end is enough: equal tokens so far mean one shape, so the whole
    // group ends together.
    if (g.hi - g.lo < 2 || starts_[sorted[g.lo]] + g.depth == starts_[sorted[g.lo] + 1]) continue;
    auto token = [&](std::uint32_t k) { return tokens_[starts_[sorted[k]] + g.depth]; };
    std::uint32_t seen = kEnd;  // the first class met, past absent children
    bool classes = false;
    for (std::uint32_t k = g.lo, from = g.lo; k < g.hi; ++k) {
      const Token t = token(k);
      if (t.cls != kEnd) {
        // An absent child is ordered against everything, so it must not count as a class; that
        // also leaves kEnd free to mean that none was met yet.
        if (seen == kEnd) seen = t.cls;
        classes |= t.cls != seen;
      }
      // Each stretch of equal tokens becomes a group one token deeper; stretches of one element
      // are dropped when popped.
      if (k + 1 == g.hi || !same(token(k + 1), t)) {
        groups.push_back({from, k + 1, g.depth + 1});
        from = k + 1;
      }
    }
    if (!classes) continue;
    members.clear();
    for (std::uint32_t k = g.lo; k < g.hi; ++k)
      if (token(k).cls != kEnd) members.emplace_back(sorted[k], token(k).cls);
    std::sort(members.begin(), members.end(), std::greater<>());
    // Walking back from the last element: the earliest later element, and the
    // earliest later one of another class than that one's.
    std::pair<std::uint32_t, std::uint32_t> first{kNone, kEnd}, other{kNone, kEnd};
    for (const auto& [element, cls] : members) {
      const std::uint32_t later = first.second != cls ? first.first : other.first;
      partner[element] = std::min(partner[element], later);
      if (cls == first.second) {
        first.first = element;
      } else {
        // The old `first` is the earliest later element and of another class than `cls`, which is
        // just what `other` has to hold.
        other = first;
        first = {element, cls};
      }
    }
  }
  // The lowest element with a partner, taken with its smallest partner, is the first pair by i
  // then k.
  for (std::uint32_t i = 0; i < size(); ++i)
    if (partner[i] != kNone) return std::pair{i, partner[i]};
  return std::nullopt;
}

std::uint32_t IndexTokens::class_of(const DynIndexView& leaf) {
  std::uint32_t sub = 0;
  switch (leaf.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      sub = leaf.identifier().is_int() ? 0 : 1;
      break;
    case IndexDomain::Value: {
      const ValueRef& v = leaf.value();
      // Ints and Floats other than NaN meet; NaN meets only NaN.
      sub = v.kind() == ValueKind::Float && std::isnan(v.as_float()) ? 7 : v.kind() == ValueKind::Float
                                                                             ? static_cast<std::uint32_t>(ValueKind::Int)
                                                                             : static_cast<std::uint32_t>(v.kind());
      break;
    }
    default:
      break;
  }
  // Classes 0 and 1 are kEnd and kPair, so leaves start at 2. Each domain has eight numbers, and
  // `sub` must stay below 8 or neighbouring domains would share classes.
  return 2 + static_cast<std::uint32_t>(leaf.domain) * 8 + sub;
}

void IndexTokens::push(const DynIndexView& index) {
  if (index.domain != IndexDomain::Expanded) {
    tokens_.push_back({class_of(index), &index});
    return;
  }
  // The tokens come in preorder. A pair of a without a child gives pair, a, end, and so sorts
  // before the pair of a and b, which gives pair, a, b.
  tokens_.push_back({kPair, nullptr});
  push(index.pair().parent);
  if (index.pair().child) push(*index.pair().child);
  else tokens_.push_back({kEnd, nullptr});
}

// Must descend exactly as push_lane does, since its result sizes the reservation of leaves_.
std::size_t IndexTokens::leaf_count(const DynIndex& index) {
  if (index.domain() != IndexDomain::Expanded) return 1;
  const ExpandedIndex& pair = index.pair();
  return leaf_count(pair.parent) + (pair.child ? leaf_count(*pair.child) : 0);
}

void IndexTokens::push_lane(const DynIndex& index, const GraphState& graph) {
  if (index.domain() != IndexDomain::Expanded) {
    leaves_.push_back(resolve_dyn_index(index, graph));
    tokens_.push_back({class_of(leaves_.back()), &leaves_.back()});
    return;
  }
  tokens_.push_back({kPair, nullptr});
  push_lane(index.pair().parent, graph);
  if (index.pair().child) push_lane(*index.pair().child, graph);
  else tokens_.push_back({kEnd, nullptr});
}

PartialOrder IndexTokens::order(const Token& a, const Token& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? PartialOrder::Less : PartialOrder::Greater;
  // kEnd and kPair carry no leaf, and no leaf shares their class, so testing `a` alone also covers
  // `b`.
  if (!a.leaf) return PartialOrder::Equal;
  const PartialOrder o = compare_dyn_index(*a.leaf, *b.leaf);
  ensure(o != PartialOrder::Incomparable, "index tokens of one class have an order");
  return o;
}

bool IndexTokens::same(const Token& a, const Token& b) { return order(a, b) == PartialOrder::Equal; }

IndexTokens::Comparison IndexTokens::compare(std::uint32_t a, std::uint32_t b) const {
  // Equal tokens so far mean one shape so far: neither sequence ends first.
  for (std::uint32_t i = starts_[a], j = starts_[b]; i < starts_[a + 1]; ++i, ++j) {
    const Token &x = tokens_[i], &y = tokens_[j];
    const PartialOrder o = order(x, y);
    if (o == PartialOrder::Equal) continue;
    // `less` is set even for a pair without order: an Int and a text identifier of one domain
    // differ by class, so one sorts first while `unordered` is true. A pair token against a leaf
    // counts as unordered too.
    return {o == PartialOrder::Less, x.cls != y.cls && x.cls != kEnd && y.cls != kEnd, false};
  }
  return {false, false, true};
}

}  // namespace rozodudo::query
