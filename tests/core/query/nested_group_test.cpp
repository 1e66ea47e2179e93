// Group operations below the outermost layer are nodes of their own type:
// equal requests compare and hash equal, a request over one layer never
// equals the same request over more, and the plan never shows the layers.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rozodudo::query::testing {
namespace {

class NestedGroupOperations : public ::testing::Test {
 protected:
  static DynExpressionHandle ages() { return call(all_nodes_expression(), "attribute", {attribute_name("age")}); }
  static DynExpressionHandle depts() { return call(all_nodes_expression(), "attribute", {attribute_name("dept")}); }
  // Grouped by department, then (layers > 1) by age over 30, then by age.
  static DynExpressionHandle grouped(int layers) {
    DynExpressionHandle out = call(ages(), "group_by", {source(depts())});
    if (layers > 1) out = call(out, "group_by", {source(call(ages(), "greater_than", {literal(Value(std::int64_t{30}))}))});
    if (layers > 2) out = call(out, "group_by", {source(ages())});
    return out;
  }
  static std::string plan_of(const DynExpressionHandle& handle) {
    std::string out;
    ExplainWriter writer(out);
    handle.root()->explain(writer);
    return out;
  }

  struct Request {
    std::string_view name;
    std::uint8_t flag;  // the last of the four constant flags
    std::vector<CallArgument> (*arguments)();
  };
  static std::vector<Request> requests() {
    auto none = []() { return std::vector<CallArgument>{}; };
    return {{"keys", 1, none},
            {"ungroup", 1, none},
            {"key_errors", 1, none},
            {"bucket_errors", 1, none},
            {"on_bucket_error_drop", 1, none},
            {"on_key_error_raise", 1, none},
            {"having", 2, []() { return std::vector<CallArgument>{literal_mask(true)}; }}};
  }
};

TEST_F(NestedGroupOperations, IdentityFollowsOperationLayersAndContext) {
  for (const Request& request : requests()) {
    SCOPED_TRACE(std::string(request.name));
    const DynExpressionHandle one = call(grouped(1), request.name, request.arguments());
    const DynExpressionHandle two = call(grouped(2), request.name, request.arguments());
    const DynExpressionHandle two_again = call(grouped(2), request.name, request.arguments());
    const DynExpressionHandle three = call(grouped(3), request.name, request.arguments());
    // Built apart over equal contexts: equal, with equal hashes.
    EXPECT_TRUE(two.root()->dyn_eq(*two_again.root()));
    Hasher a, b;
    two.root()->dyn_hash(a);
    two_again.root()->dyn_hash(b);
    EXPECT_EQ(a.finish(), b.finish());
    // One layer against more: another node type; more layers at any depth: one type.
    EXPECT_NE(one.root()->type_id(), two.root()->type_id());
    EXPECT_EQ(two.root()->type_id(), three.root()->type_id());
    EXPECT_FALSE(one.root()->dyn_eq(*two.root()));
    EXPECT_FALSE(two.root()->dyn_eq(*three.root()));
    for (const auto* handle : {&one, &two, &three}) {
      const NodeFlags flags = handle->root()->flags();
      EXPECT_EQ(flags, (NodeFlags{0, 0, 0, request.flag}));
    }
    // The plan names the operation alone, whatever the layers below it.
    const std::string label = plan_of(one);
    EXPECT_EQ(plan_of(two), label);
    EXPECT_EQ(plan_of(three), label);
    // The rewrite of an unchanged tree is the same node.
    RewriteContext rewriting;
    RewriteOutcome rewritten = three.root()->rewrite(rewriting);
    EXPECT_FALSE(rewritten.changed);
    EXPECT_EQ(rewritten.node.get(), three.root().get());
  }
}

TEST_F(NestedGroupOperations, LaneBlindPoliciesShareOneTypeOverEveryLane) {
  // Having and the key-failure policies never read a lane: one node type
  // whatever the groups hold; the bucket policies are typed by the lane.
  const DynExpressionHandle values = grouped(2);
  const DynExpressionHandle counts = call(values, "count");
  for (std::string_view name : {"on_key_error_drop", "on_key_error_raise"})
    EXPECT_EQ(call(values, name).root()->type_id(), call(counts, name).root()->type_id()) << name;
  EXPECT_EQ(call(values, "having", {literal_mask(true)}).root()->type_id(),
            call(counts, "having", {literal_mask(false)}).root()->type_id());
  EXPECT_NE(call(values, "on_bucket_error_drop").root()->type_id(),
            call(counts, "on_bucket_error_drop").root()->type_id());
}

TEST_F(NestedGroupOperations, ChildrenAreTheContextThenTheViaExpression) {
  const DynExpressionHandle sums = call(grouped(2), "sum");
  const DynExpressionHandle over30 = call(ages(), "greater_than", {literal(Value(std::int64_t{30}))});
  const DynExpressionHandle via = call(sums, "broadcast_via", {CallArgument{ArgumentSource{over30}}});
  ASSERT_EQ(via.root()->children().size(), 2u);
  EXPECT_EQ(via.root()->children()[0], sums.root().get());
  EXPECT_EQ(via.root()->children()[1], over30.root().get());
  // A literal predicate and the payload-free operations: the context alone.
  EXPECT_EQ(call(sums, "having", {literal_mask(true)}).root()->children().size(), 1u);
  EXPECT_EQ(call(sums, "keys").root()->children().size(), 1u);
}

TEST_F(NestedGroupOperations, AKernelRefusesAReceiverOfAnotherPayloadForm) {
  const CatalogueEntry* ungroup = nullptr;
  for (const CatalogueEntry& entry : ensure_registry().catalogue)
    if (entry.name == "ungroup") ungroup = &entry;
  ASSERT_NE(ungroup, nullptr);
  ASSERT_EQ(ungroup->kernels.size(), 6u);  // indexed multiple, single, definite; bare the same
  const DynExpressionHandle indexed_multiple = grouped(2);
  const DynExpressionHandle bare_definite = call(grouped(2), "count");
  const struct {
    std::size_t kernel;
    const DynExpressionHandle* receiver;
    const char* text;
  } cases[] = {
      {0, &bare_definite, "registry selected an indexed multiple group kernel for a different lane state"},
      {1, &bare_definite, "registry selected an indexed group kernel for a different lane shape"},
      {3, &indexed_multiple, "registry selected a bare multiple group kernel for a different lane state"},
      {4, &indexed_multiple, "registry selected a bare group kernel for a different lane shape"},
  };
  for (const auto& c : cases) {
    const KernelDescriptor& kernel = ungroup->kernels[c.kernel];
    try {
      (void)kernel.capture(kernel, *c.receiver, {}, c.receiver->state());
      ADD_FAILURE() << c.text;
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
