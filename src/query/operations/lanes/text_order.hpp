#pragma once
// Texts in byte order by a radix sort over their bytes, eight at a time.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace rozodudo::query {

// The elements `base + k` of `texts[k]` in byte order of their texts, stable
// (equal texts by element), written to `order`. `equal_runs` receives every
// run [from, to) of two or more equal texts over `order`, ascending.
void order_texts(std::span<const std::string_view> texts, std::uint32_t base, std::vector<std::uint32_t>& order,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& equal_runs);

}  // namespace rozodudo::query
