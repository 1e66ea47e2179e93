#pragma once
// Some entities of one kind as a span narrowed to them: their leaves, the
// words of each leaf, and the entities themselves in the order given, which
// the selectors of that kind then hand out instead of every entity.
#include <cstdint>
#include <vector>

#include "query/graph/chunk_span.hpp"

namespace rozodudo::query {

class EntityListSpan {
 public:
  // `entities` must outlive the span and stay unchanged.
  EntityListSpan(EntityKind kind, const std::vector<std::uint32_t>& entities);
  EntityListSpan(const EntityListSpan&) = delete;
  EntityListSpan& operator=(const EntityListSpan&) = delete;

  const ChunkSpan& span() const { return span_; }

 private:
  std::vector<std::uint32_t> chunks_;
  std::vector<PresenceBitmap> presence_;
  ChunkSpan span_;
};

}  // namespace rozodudo::query
