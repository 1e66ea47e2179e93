#pragma once
// Record batches built for export: named columns of one row count.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arrow/array_data.hpp"
#include "core/arrow/error.hpp"
#include "core/result.hpp"

namespace rozodudo::arrow {

struct Field {
  std::string name;
  DataType type;
  bool nullable = false;
  bool operator==(const Field&) const = default;
};

struct Schema {
  std::vector<Field> fields;
  bool operator==(const Schema&) const = default;
};

using SchemaRef = std::shared_ptr<const Schema>;

class RecordBatch {
 public:
  // Every column must match its field's type and have `num_rows` rows.
  static Result<RecordBatch, ArrowError> make(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows);

  // Fields named by `names` in order, typed by the columns, and nullable
  // exactly when the column holds a null in its validity bitmap.
  static Result<RecordBatch, ArrowError> from_columns(std::vector<std::string> names, std::vector<ArrayRef> columns,
                                                      int64_t num_rows);

  const SchemaRef& schema() const { return schema_; }
  const std::vector<ArrayRef>& columns() const { return columns_; }
  int64_t num_rows() const { return num_rows_; }

  // The batch as one struct array; the columns are shared, not copied.
  ArrayRef to_struct_array() const;

 private:
  RecordBatch(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

  SchemaRef schema_;
  std::vector<ArrayRef> columns_;
  int64_t num_rows_;
};

}  // namespace rozodudo::arrow
