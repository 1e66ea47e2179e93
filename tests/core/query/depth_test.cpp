// The depth limit: each way of nesting reaches it and is refused one step
// further, and every walk of the deepest trees fits a pool worker's stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <map>
#include <future>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query::testing {
namespace {

using Build = std::function<DynExpressionHandle(int)>;

DynExpressionHandle values() { return call(all_nodes_expression(), "attribute", {attribute_name("a")}); }

DynExpressionHandle steps(DynExpressionHandle x, int n, const std::function<DynExpressionHandle(const DynExpressionHandle&)>& step) {
  for (int i = 0; i < n; ++i) x = step(x);
  return x;
}

// a + a, the argument behind n replacement links after a first one.
DynExpressionHandle replacing(int n) {
  DynArgumentRef argument = DynArgument::replace_missing(values(), DynValueOwned::scalar(Value(int64_t{0})));
  for (int i = 0; i < n; ++i) argument = DynArgument::replace_missing(values(), argument);
  return call(values(), "add", {argument});
}

struct Way {
  const char* name;
  Build build;
  int deepest;  // steps of the deepest accepted tree, 500 levels or 499
  std::vector<std::string> lines;
};

std::vector<Way> ways(const Quorvel& record) {
  auto chain = [](int n) {
    return steps(all_nodes_expression(), n, [](const auto& x) { return call(x, "neighbors", {EdgeDirectionArg{2}}); });
  };
  auto arguments = [](int n) { return steps(values(), n, [](const auto& x) { return call(values(), "add", {source(x)}); }); };
  auto masks = [](int n) {
    auto positive = [] { return call(values(), "greater_than", {literal(Value(int64_t{0}))}); };
    return steps(positive(), n, [&](const auto& m) { return call(positive(), "or", {source(m)}); });
  };
  auto series = [record](int n) {
    return steps(values(), n, [&](const auto& x) {
      auto bound = std::make_shared<const BoundSeries>(record, x, shared_default_optimizer());
      return call(values(), "add", {DynArgument::from_source(bound)});
    });
  };
  auto caches = [](int n) {
    return steps(values(), n, [](const auto& x) { return cache_expression(call(x, "add", {literal(Value(int64_t{1}))})); });
  };
  return {
      {"chain", chain, 498, {"1", "2"}},
      {"arguments", arguments, 248, {"1 = 249", "2 = 498"}},
      {"masks", masks, 248, {"1 = true", "2 = true"}},
      {"replacements", replacing, 495, {"1 = 2", "2 = 4"}},
      {"series", series, 248, {"1 = 249", "2 = 498"}},
      {"caches", caches, 248, {"1 = 249", "2 = 250"}},
  };
}

class DepthTest : public ::testing::Test {
 protected:
  Quorvel record = record_of({.nodes = {{1, attrs({{"a", Value(int64_t{1})}})}, {2, attrs({{"a", Value(int64_t{2})}})}},
                              .edges = {{1, 2, attrs({})}}});
};

TEST_F(DepthTest, EachWayReachesTheLimitAndIsRefusedOneStepFurther) {
  for (const Way& way : ways(record)) {
    SCOPED_TRACE(way.name);
    DynExpressionHandle deepest = way.build(way.deepest);
    EXPECT_GE(deepest.root()->depth(), kMaxExpressionDepth - 1);
    EXPECT_LE(deepest.root()->depth(), kMaxExpressionDepth);
    try {
      way.build(way.deepest + 1);
      ADD_FAILURE() << "built past the limit";
    } catch (const NestingTooDeep& refused) {
      EXPECT_STREQ(refused.what(), "expression nested too deeply");
    }
  }
}

TEST_F(DepthTest, DepthCountsNodesArgumentsAndReplacementLinks) {
  EXPECT_EQ(all_nodes_expression().root()->depth(), 2u);  // the root over its selector
  DynExpressionHandle a = values();
  EXPECT_EQ(a.root()->depth(), 3u);
  EXPECT_EQ(call(a, "add", {literal(Value(int64_t{1}))}).root()->depth(), 4u);
  EXPECT_EQ(call(a, "add", {source(a)}).root()->depth(), 5u);
  DynArgumentRef inner = DynArgument::replace_missing(a, ArgumentSource(a));
  EXPECT_EQ(inner->depth, 5u);  // the link over its replacement's source argument
  DynArgumentRef replaced = DynArgument::replace_missing(a, inner);
  EXPECT_EQ(replaced->depth, 6u);
  EXPECT_EQ(call(a, "clip", {literal(Value(int64_t{0})), replaced}).root()->depth(), 7u);
}

// Builds, walks and releases every deepest tree on a pool worker (4 MiB of
// stack): evaluation, both plan texts, hashing, equality, rewriting, estimates.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's guard bytes around each frame's locals make frames a few
// times their plain size: the workers, made after this, get as many times the
// stack.
const tbb::global_control sanitized_worker_stack(tbb::global_control::thread_stack_size, std::size_t{16} << 20);
#endif
TEST_F(DepthTest, TheDeepestTreesRunEveryWalkOnAPoolWorker) {
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<std::vector<std::string>> done;
  tbb::task_arena arena(2, 0);  // no slot for the caller: the task runs on a worker
  arena.enqueue([&] {
    std::vector<std::string> failures;
    try {
      if (std::this_thread::get_id() == caller) failures.push_back("ran on the caller");
      for (const Way& way : ways(record)) {
        DynExpressionHandle x = way.build(way.deepest);
        DynExpressionHandle twin = way.build(way.deepest);
        auto result = evaluate(record, x);
        if (!result.ok() || lines_of(*result) != way.lines) failures.push_back(std::string(way.name) + " evaluated");
        if (expression_tree(x).size() < 1000 || expression_line(x).size() < 1000)
          failures.push_back(std::string(way.name) + " explained");
        Hasher h1, h2;
        x.root()->dyn_hash(h1);
        twin.root()->dyn_hash(h2);
        if (h1.finish() != h2.finish() || !x.root()->dyn_eq(*twin.root()))
          failures.push_back(std::string(way.name) + " compared");
        RewriteContext rewriting;
        if (x.root()->rewrite(rewriting).changed) failures.push_back(std::string(way.name) + " rewritten");
        StatisticCache statistics(*record.state);
        x.root()->estimate(*record.state, statistics);
      }
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
    done.set_value(std::move(failures));
  });
  EXPECT_EQ(done.get_future().get(), std::vector<std::string>{});
}

// Runs `body` on a thread of `stack` bytes of stack.
void on_stack_of(std::size_t stack, const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// On a 256 KiB thread each walk of the deepest trees runs or is refused as a
// build past the limit is, never running off the stack; a shallow tree runs.
TEST_F(DepthTest, ASmallStackRefusesTheWalksItCannotHold) {
  std::vector<std::pair<std::string, DynExpressionHandle>> trees;
  for (const Way& way : ways(record)) trees.emplace_back(way.name, way.build(way.deepest));
  trees.emplace_back("shallow", ways(record)[1].build(5));
  std::map<std::string, std::vector<std::string>> outcomes;
  on_stack_of(256 << 10, [&] {
    for (const auto& [name, x] : trees) {
      const std::function<void()> walks[] = {
          [&] { (void)evaluate(record, x); },
          [&] { (void)expression_tree(x); },
          [&] { (void)expression_line(x); },
          [&] {
            Hasher hasher;
            x.root()->dyn_hash(hasher);
          },
          [&] { (void)x.root()->dyn_eq(*x.root()); },
          [&] {
            RewriteContext rewriting;
            (void)x.root()->rewrite(rewriting);
          },
          [&] {
            StatisticCache statistics(*record.state);
            (void)x.root()->estimate(*record.state, statistics);
          },
      };
      for (const auto& walk : walks) {
        try {
          walk();
          outcomes[name].push_back("ran");
        } catch (const NestingTooDeep& refused) {
          outcomes[name].push_back(refused.what());
        }
      }
    }
  });
  ASSERT_EQ(outcomes.size(), trees.size());
  for (const auto& [name, walks] : outcomes) {
    SCOPED_TRACE(name);
    for (const std::string& outcome : walks) EXPECT_TRUE(outcome == "ran" || outcome == kNestedTooDeeply) << outcome;
  }
  EXPECT_EQ(outcomes["arguments"].front(), kNestedTooDeeply);  // evaluation
  EXPECT_EQ(outcomes["shallow"], std::vector<std::string>(7, "ran"));
}

}  // namespace
}  // namespace rozodudo::query::testing
