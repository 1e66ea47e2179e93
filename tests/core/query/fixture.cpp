#include "fixture.hpp"

namespace rozodudo::query::testing {

std::vector<std::string> lines_of(const MaterializedLane& lane) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& elements) {
        for (const auto& e : elements) {
          std::string line;
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, OwnedIndexedValue>) {
            display_dyn_index(e.index, line);
            if (e.part.failed()) line += " ! " + e.part.failure()->text();
            else dyn_value_display(e.part.value(), line += " = ");
          } else if constexpr (std::is_same_v<E, OwnedIndexedMask>) {
            display_dyn_index(e.index, line);
            if (e.part.failed()) line += " ! " + e.part.failure()->text();
            else line += e.part.value() ? " = true" : " = false";
          } else if constexpr (std::is_same_v<E, OwnedIndexedUnit>) {
            display_dyn_index(e.index, line);
            if (e.failure) line += " ! " + e.failure->text();
          } else if constexpr (std::is_same_v<E, Part<DynValueOwned>>) {
            if (e.failed()) line += "! " + e.failure()->text();
            else dyn_value_display(e.value(), line);
          } else {
            if (e.failed()) line += "! " + e.failure()->text();
            else line += e.value() ? "true" : "false";
          }
          out.push_back(std::move(line));
        }
      },
      lane.elements);
  return out;
}

}  // namespace rozodudo::query::testing
