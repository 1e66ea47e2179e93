// Integer node keys read for a list of addresses at once, against the key of
// each address read alone: the same keys in list order, stopping at the first
// text key, for short, rising, scattered, repeated and very long lists (read in
// pieces side by side), over
// full leaves and leaves thinned by removals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query::testing {
namespace {

constexpr std::int64_t kNodes = 3000;

// Every node keyed by its number; the nodes of the second leaf mostly removed
// and every seventh of the fifth removed, so some leaves are not full. With
// `texts`, nodes 777 and 2100 are keyed by text instead.
GraphState keyed_state(bool texts) {
  rozodudo::testing::StateRows rows;
  for (std::int64_t i = 0; i < kNodes; ++i) {
    const bool text = texts && (i == 777 || i == 2100);
    rows.nodes.push_back(rozodudo::testing::NodeRow{text ? NodeIndex("n" + std::to_string(i)) : NodeIndex(i)});
  }
  GraphState state = rozodudo::testing::make_state(rows);
  for (std::int64_t i = 0; i < kNodes; ++i)
    if ((i >= 256 && i < 512 && i % 16 != 3) || (i >= 1024 && i < 1280 && i % 7 == 0))
      remove_node(state, rozodudo::testing::node_at(state, NodeIndex(i)));
  return state;
}

std::vector<std::uint32_t> present(const GraphState& state) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t a = 0; a < 4096; ++a)
    if (const KeyChunk* leaf = state.node_keys.chunk_at(chunk_number_of(a));
        leaf && presence_contains(leaf->present, slot_of(a)))
      out.push_back(a);
  return out;
}

struct ListCase {
  const char* name;
  std::vector<std::uint32_t> (*make)(const std::vector<std::uint32_t>& present);
};

std::vector<std::uint32_t> scattered(const std::vector<std::uint32_t>& all, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i * 611 % all.size()]);
  return out;
}

const ListCase kLists[] = {
    {"short_scattered", [](const auto& all) { return scattered(all, 100); }},
    {"rising", [](const auto& all) { return all; }},
    {"falling", [](const auto& all) { return std::vector<std::uint32_t>(all.rbegin(), all.rend()); }},
    {"scattered", [](const auto& all) { return scattered(all, all.size()); }},
    {"scattered_repeated_on_the_pool", [](const auto& all) { return scattered(all, 40000); }},
    {"scattered_in_pieces", [](const auto& all) { return scattered(all, 600000); }},
    // The first pieces of a long list hold no text key; later ones do.
    {"pieces_with_texts_late", [](const auto& all) {
       std::vector<std::uint32_t> out;
       for (std::size_t i = 0; i < 600000; ++i) out.push_back(i < 300000 ? all[i * 7 % 256] : all[i * 611 % all.size()]);
       return out;
     }},
    {"one_leaf_then_far", [](const auto& all) {
       std::vector<std::uint32_t> out;
       for (std::size_t i = 0; i < 5000; ++i) out.push_back(i % 3 == 0 ? all.back() - i % 1000 : all[i % 256]);
       return out;
     }},
};

class NodeKeysTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(NodeKeysTest, ListReadGivesEachKeyUpToTheFirstText) {
  const auto [list, texts] = GetParam();
  const GraphState state = keyed_state(texts);
  const std::vector<std::uint32_t> addresses = kLists[list].make(present(state));

  std::size_t want_read = addresses.size();
  std::vector<std::int64_t> want;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const IdentifierRef key = node_key_at(state, addresses[i]);
    if (!key.is_int()) {
      want_read = i;
      break;
    }
    want.push_back(key.as_int());
  }
  if (texts && list != 0) { ASSERT_LT(want_read, addresses.size()); }

  std::vector<std::int64_t> got(addresses.size(), -1);
  const std::size_t read = read_node_int_keys(state, addresses, got.data());
  ASSERT_EQ(read, want_read);
  got.resize(read);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Lists, NodeKeysTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kLists)), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kLists[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_with_texts" : "");
                         });

TEST(NodeKeysTest, AnAddressWithoutANodeIsABrokenInvariant) {
  const GraphState state = keyed_state(false);
  std::vector<std::uint32_t> addresses = scattered(present(state), 5000);
  addresses[4000] = 300;  // removed
  std::vector<std::int64_t> out(addresses.size());
  EXPECT_THROW(read_node_int_keys(state, addresses, out.data()), InternalFault);
}

}  // namespace
}  // namespace rozodudo::query::testing
