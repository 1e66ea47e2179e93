/*
 * Turns an evaluated lane into one string per element, so tests can compare whole results,
 * failures included, as plain text.
 */
#include "fixture.hpp"

namespace rozodudo::query::testing {

std::vector<std::string> lines_of(const MaterializedLane& lane) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lane.size(); ++i) {
    std::string line;
    if (is_indexed(lane.kind())) {
      display_dyn_index(lane.index(i), line);
      // Unit elements have no value to show, so they get a separator only on failure: `2` when
      // kept, `3 ! ...` when failed.
      if (lane.kind() != LaneKind::IndexedUnit || lane.failed(i)) line += lane.failed(i) ? " ! " : " = ";
    } else if (lane.failed(i)) {
      line += "! ";
    }
    if (lane.failed(i)) {
      line += lane.failure(i)->text();
    } else if (lane.kind() == LaneKind::IndexedValue || lane.kind() == LaneKind::BareValue) {
      dyn_value_display(lane.value(i), line);
    } else if (lane.kind() == LaneKind::IndexedMask || lane.kind() == LaneKind::BareMask) {
      line += lane.mask(i) ? "true" : "false";
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace rozodudo::query::testing
