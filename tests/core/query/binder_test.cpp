// One binder for every arity: lazily over streams, at once over single and
// definite lanes; a dropping function turns a definite lane into a single one.
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "query/dynamic/binder.hpp"

namespace rozodudo::query {
namespace {

// Keeps true masks and negates them; drops false ones when Dropping.
template <bool Dropping>
struct Negate {
  // The count lives outside the functor, so it stays readable after the functor has been moved
  // into a lazy stream. The int must outlive the last call.
  int* calls;
  bool operator()(const DynIndex*, Part<Mask>& in, Part<Mask>& out) {
    ++*calls;
    // The test for failure comes first, so value() is not read from a failed part and a failure is
    // never dropped.
    if (Dropping && !in.failed() && !in.value()) return false;
    // A failed part moves through unchanged. A true mask becomes false, and a false one becomes
    // true unless it was dropped above.
    out = in.failed() ? std::move(in) : Part<Mask>(!in.value());
    return true;
  }
};

std::vector<Part<Mask>> masks(std::initializer_list<bool> values) {
  std::vector<Part<Mask>> out;
  for (bool v : values) out.emplace_back(v);
  return out;
}

TEST(Binder, MultipleLanesAreMappedLazily) {
  int calls = 0;
  std::vector<Part<Mask>> input = masks({true, false, true});
  DynLane lane = DynLane::make<LaneKind::BareMask, Arity::Ordered>(
      std::make_unique<VectorStream<Part<Mask>>>(std::move(input)));
  DynLane out = bind_element_operation<LaneKind::BareMask, LaneKind::BareMask, true>(std::move(lane),
                                                                                        Negate<true>{&calls});
  // Binding alone calls nothing; the function runs when drain pulls the elements below.
  EXPECT_EQ(calls, 0);
  auto stream = std::move(out).unwrap<LaneKind::BareMask, Arity::Ordered>();
  // Each element may be dropped, so the stream can promise no more than zero although three went
  // in.
  EXPECT_EQ(stream->size_hint().lower, 0u);
  std::vector<Part<Mask>> got = drain(*stream);
  // Of true, false, true the middle one is dropped and the other two are negated to false. The
  // dropped one still counts as a call, hence 3 below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].value());
  EXPECT_EQ(calls, 3);
}

TEST(Binder, SingleLanesApplyAtOnceAndStayEmptyWhenAbsent) {
  int calls = 0;
  DynLane absent = DynLane::make<LaneKind::BareMask, Arity::Single>(std::nullopt);
  auto out = bind_element_operation<LaneKind::BareMask, LaneKind::BareMask, false>(std::move(absent),
                                                                                     Negate<false>{&calls});
  auto single = std::move(out).unwrap<LaneKind::BareMask, Arity::Single>();
  EXPECT_FALSE(single.has_value());
  EXPECT_EQ(calls, 0);
}

TEST(Binder, DefiniteLanesStayDefiniteUnlessTheFunctionDrops) {
  int calls = 0;
  // Without dropping, one element in means exactly one out, so the lane may stay definite.
  auto kept = bind_element_operation<LaneKind::BareMask, LaneKind::BareMask, false>(
      DynLane::make<LaneKind::BareMask, Arity::Definite>(Part<Mask>(true)), Negate<false>{&calls});
  EXPECT_EQ(kept.arity(), Arity::Definite);
  auto definite = std::move(kept).unwrap<LaneKind::BareMask, Arity::Definite>();
  EXPECT_FALSE(definite.value());
  auto dropped = bind_element_operation<LaneKind::BareMask, LaneKind::BareMask, true>(
      DynLane::make<LaneKind::BareMask, Arity::Definite>(Part<Mask>(false)), Negate<true>{&calls});
  // The template flag decides this arity before the value is known; the false mask then leaves the
  // single lane empty.
  EXPECT_EQ(dropped.arity(), Arity::Single);
  auto none = std::move(dropped).unwrap<LaneKind::BareMask, Arity::Single>();
  EXPECT_FALSE(none.has_value());
}

TEST(LaneChecks, KindFirstThenArity) {
  // Both kind and arity are wrong here, so the message caught below shows which check runs first.
  auto wrong_kind = [] {
    DynLane lane = DynLane::make<LaneKind::BareMask, Arity::Single>(std::nullopt);
    (void)std::move(lane).unwrap<LaneKind::IndexedMask, Arity::Ordered>();
  };
  // The kind matches this time, so only the arity check can throw.
  auto wrong_arity = [] {
    DynLane lane = DynLane::make<LaneKind::IndexedValue, Arity::Single>(std::nullopt);
    (void)std::move(lane).unwrap<LaneKind::IndexedValue, Arity::Ordered>();
  };
  try {
    wrong_kind();
    // Reached only if unwrap returned without throwing, which must fail the test.
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "registry selected an indexed mask lane for a different dynamic shape");
  }
  try {
    wrong_arity();
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "registry selected an ordered-multiple lane for a different dynamic arity");
  }
}

}  // namespace
}  // namespace rozodudo::query
