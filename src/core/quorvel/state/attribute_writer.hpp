#pragma once
// Writes the attribute maps of a run of new entities into one attribute
// directory. The entities of a batch mostly carry the same attributes, so the
// writer keeps each column's current leaf at hand, and sums every map up as its
// shape, the (column, value kind) pairs: an entity whose shape equals the
// previous one's passes the schema step exactly as that one did (the step
// depends on nothing else and changes nothing the second time). The run's
// columns are made beforehand, all at once (add_attribute_columns_of), so
// positions stay put and shapes stay comparable while it writes.
#include <cstdint>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/quorvel/datatypes/attribute_map.hpp"
#include "core/quorvel/state/attribute_directory.hpp"

namespace rozodudo {

class AttributeWriter {
 public:
  explicit AttributeWriter(AttributeDirectory& directory)
      : directory_(directory), columns_(directory.attributes.size()) {}

  // Writes every value of the map at the address, as attribute_directory_set does.
  void write(std::uint32_t address, const AttributeMap& attributes);
  // Whether the map written last has the shape of the one written before it.
  bool same_shape_as_before() const { return same_; }

 private:
  static constexpr std::uint32_t kNoChunk = 0xFFFFFFFF;
  // The leaf a column last wrote; the leaves of a private copy stay put while it is written.
  struct Column {
    std::uint32_t chunk = kNoChunk;
    AttributeChunk* leaf = nullptr;
  };
  using Shape = absl::InlinedVector<std::uint64_t, 8>;

  AttributeDirectory& directory_;
  std::vector<Column> columns_;  // by position, in step with the directory
  Shape shape_;
  Shape previous_;
  bool shape_valid_ = false;
  bool same_ = false;
};

}  // namespace rozodudo
