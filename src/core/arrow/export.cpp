/*
 * Hands arrays and schemas to a consumer through the Arrow C data interface, passing buffer
 * pointers rather than copies. Each exported struct points into a heap node held in private_data,
 * which keeps alive what the struct refers to until the release callback deletes it. Child structs
 * live inside the parent's node, so a release goes through the children first. If a build fails
 * part way, the finished children are released before the exception travels on.
 */
#include "core/arrow/export.hpp"

#include <string>
#include <vector>

#include "core/fault.hpp"

namespace rozodudo::arrow {
namespace {

struct ExportedArray {
  ArrayRef data;  // keeps the buffers alive until release
  // Utf8View adds the sizes of its data buffers (it has one) as a last buffer.
  const void* buffers[4] = {nullptr, nullptr, nullptr, nullptr};
  // The consumer reads this through buffers[3], so it has to live in the node rather than on the
  // stack.
  int64_t data_size = 0;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
};

struct ExportedSchema {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

// Children that the consumer moved out are marked released and skipped.
template <class Struct>
void release_children(std::vector<Struct>& children) {
  for (Struct& child : children) {
    if (child.release != nullptr) child.release(&child);
  }
}

void release_array(ArrowArray* array) {
  auto* exported = static_cast<ExportedArray*>(array->private_data);
  // Must come before the delete, because the child structs are stored in the node's vector.
  release_children(exported->children);
  delete exported;
  // A null callback is how the ABI marks a struct as released.
  array->release = nullptr;
}

void release_schema(ArrowSchema* schema) {
  auto* exported = static_cast<ExportedSchema*>(schema->private_data);
  release_children(exported->children);
  delete exported;
  schema->release = nullptr;
}

// Struct has validity alone; Utf8 has validity, offsets and bytes; Utf8View has validity, views,
// one data buffer and its size.
int64_t buffer_count(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return 0;
    case TypeId::Struct:
      return 1;
    case TypeId::Utf8:
      return 3;
    case TypeId::Utf8View:
      return 4;
    default:
      return 2;
  }
}

// A null `children` makes a leaf. In the final assignment the initialisers run in order, so
// exported.release() gives up the node after its pointers have been read.
void export_schema_node(std::string format, std::string name, bool nullable, const std::vector<Field>* children,
                        ArrowSchema* out) {
  auto exported = std::make_unique<ExportedSchema>();
  exported->format = std::move(format);
  exported->name = std::move(name);
  if (children != nullptr) {
    // Sized once, because child_pointers holds addresses of the elements and a reallocation would
    // invalidate them. The new elements have a null release, so cleanup skips those not yet built.
    exported->children.resize(children->size());
    exported->child_pointers.reserve(children->size());
    try {
      for (size_t i = 0; i < children->size(); ++i) {
        const Field& child = (*children)[i];
        ensure(child.type.id != TypeId::Struct, "Exported field must be flat.");
        export_schema_node(format_of(child.type), child.name, child.nullable, nullptr, &exported->children[i]);
        exported->child_pointers.push_back(&exported->children[i]);
      }
    } catch (...) {
      // Destroying the vector would not run the children's release callbacks, and their nodes
      // would leak.
      release_children(exported->children);
      throw;
    }
  }
  *out = ArrowSchema{
      .format = exported->format.c_str(),
      .name = exported->name.c_str(),
      .metadata = nullptr,
      .flags = nullable ? ARROW_FLAG_NULLABLE : 0,
      .n_children = int64_t(exported->children.size()),
      .children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data(),
      .dictionary = nullptr,
      .release = release_schema,
      .private_data = exported.release(),
  };
}

}  // namespace

void export_array(ArrayRef array, ArrowArray* out) {
  auto exported = std::make_unique<ExportedArray>();
  const ArrayData& data = *array;
  int64_t n_buffers = buffer_count(data.type.id);
  if (n_buffers > 0) exported->buffers[0] = data.validity ? data.validity->data() : nullptr;
  if (n_buffers > 1) exported->buffers[1] = data.values ? data.values->data() : nullptr;
  if (n_buffers > 2) exported->buffers[2] = data.data ? data.data->data() : nullptr;
  if (n_buffers > 3) {
    exported->data_size = data.data ? data.data->size() : 0;
    exported->buffers[3] = &exported->data_size;
  }
  exported->children.resize(data.children.size());
  exported->child_pointers.reserve(data.children.size());
  try {
    for (size_t i = 0; i < data.children.size(); ++i) {
      export_array(data.children[i], &exported->children[i]);
      exported->child_pointers.push_back(&exported->children[i]);
    }
  } catch (...) {
    release_children(exported->children);
    throw;
  }
  *out = ArrowArray{
      // Every entry of a Null array is null, as consumers expect to be told.
      .length = data.length,
      .null_count = data.type.id == TypeId::Null ? data.length : data.null_count,
      .offset = 0,
      .n_buffers = n_buffers,
      .n_children = int64_t(exported->children.size()),
      .buffers = exported->buffers,
      .children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data(),
      .dictionary = nullptr,
      .release = release_array,
      .private_data = nullptr,
  };
  // Taken over after the last read through `data`, and before the node passes to the consumer.
  exported->data = std::move(array);
  out->private_data = exported.release();
}

void export_field(const Field& field, ArrowSchema* out) {
  ensure(field.type.id != TypeId::Struct, "Exported field must be flat.");
  export_schema_node(format_of(field.type), field.name, field.nullable, nullptr, out);
}

void export_schema(const Schema& schema, ArrowSchema* out) {
  // The columns travel as children of an unnamed, non-nullable struct.
  export_schema_node("+s", "", false, &schema.fields, out);
}

void export_record_batch(const RecordBatch& batch, ArrowArray* array_out, ArrowSchema* schema_out) {
  export_schema(*batch.schema(), schema_out);
  try {
    export_array(batch.to_struct_array(), array_out);
  } catch (...) {
    // The schema is already complete when the array fails; releasing it frees its nodes and leaves
    // the caller a struct marked as released.
    schema_out->release(schema_out);
    throw;
  }
}

}  // namespace rozodudo::arrow
