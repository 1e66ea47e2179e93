#pragma once
// One-element index lists for the record's single-item methods, which pass one
// index where the change records take a list.
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

inline Result<std::vector<NodeIndex>, QuorvelError> one_index_list(NodeIndex index) {
  std::vector<NodeIndex> list;
  list.push_back(std::move(index));
  return list;
}

}  // namespace rozodudo
