#pragma once
// Import of foreign arrays and record batches through the C data interface.
// Every import takes the structures over (the caller's copies are left
// released) and releases them exactly once, also when it fails. Everything a
// read will touch is validated before the import succeeds.
#include <memory>
#include <optional>
#include <string_view>

#include "core/arrow/array_view.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/error.hpp"
#include "core/result.hpp"

namespace rozodudo::arrow {

// A foreign schema and its parsed type tree.
class ImportedSchema {
 public:
  static Result<std::shared_ptr<const ImportedSchema>, ArrowError> take(ArrowSchema* schema);
  ~ImportedSchema();
  ImportedSchema(const ImportedSchema&) = delete;
  ImportedSchema& operator=(const ImportedSchema&) = delete;

  const SchemaNode& root() const { return root_; }

 private:
  ImportedSchema() = default;

  ArrowSchema raw_{};
  SchemaNode root_;
};

// A foreign array owned until destruction, with its validated view.
class ImportedArray {
 public:
  static Result<ImportedArray, ArrowError> take(std::shared_ptr<const ImportedSchema> schema, ArrowArray* array);

  const ArrayView& view() const { return view_; }
  const std::shared_ptr<const ImportedSchema>& schema() const { return schema_; }

 private:
  struct Owned {
    ArrowArray raw{};
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
      if (raw.release != nullptr) raw.release(&raw);
    }
  };
  ImportedArray(std::shared_ptr<const ImportedSchema> schema, std::unique_ptr<Owned> array, ArrayView view)
      : schema_(std::move(schema)), array_(std::move(array)), view_(std::move(view)) {}

  // Destroyed bottom-up: the view, then the array, then (when last) the schema.
  std::shared_ptr<const ImportedSchema> schema_;
  std::unique_ptr<Owned> array_;
  ArrayView view_;
};

// A record batch: a struct array without top-level nulls whose fields are the
// columns. Field names need not be unique.
class ImportedBatch {
 public:
  static Result<ImportedBatch, ArrowError> take(std::shared_ptr<const ImportedSchema> schema, ArrowArray* array);

  int64_t num_rows() const { return array_.view().length(); }
  size_t num_columns() const { return array_.view().num_children(); }
  std::string_view column_name(size_t i) const { return array_.view().child(i).name(); }
  const ArrayView& column(size_t i) const { return array_.view().child(i); }
  // The first column of that name.
  std::optional<size_t> find_column(std::string_view name) const;

 private:
  explicit ImportedBatch(ImportedArray array) : array_(std::move(array)) {}

  ImportedArray array_;
};

Result<ImportedArray, ArrowError> import_array(ArrowSchema* schema, ArrowArray* array);
Result<ImportedBatch, ArrowError> import_record_batch(ArrowSchema* schema, ArrowArray* array);

}  // namespace rozodudo::arrow
