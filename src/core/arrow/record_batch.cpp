/*
 * Puts built columns and a schema together into a record batch. from_columns() derives the schema
 * from the columns and passes both on to make(), which checks them, so both ways in obey the same
 * rules. to_struct_array() then gives the batch the single-array form that stream export uses.
 */
#include "core/arrow/record_batch.hpp"

namespace rozodudo::arrow {

Result<RecordBatch, ArrowError> RecordBatch::make(SchemaRef schema, std::vector<ArrayRef> columns,
                                                  int64_t num_rows) {
  if (num_rows < 0) return Err{ArrowError{"Record batch row count must not be negative"}};
  if (schema->fields.size() != columns.size()) {
    return Err{ArrowError{"Record batch has " + std::to_string(schema->fields.size()) + " fields but " +
                          std::to_string(columns.size()) + " columns"}};
  }
  // Field and column are matched by position, not by name.
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& field = schema->fields[i];
    if (columns[i]->length != num_rows) {
      return Err{ArrowError{"Column `" + field.name + "` has " + std::to_string(columns[i]->length) +
                            " rows, but the record batch has " + std::to_string(num_rows)}};
    }
    if (columns[i]->type != field.type) {
      return Err{ArrowError{"Column `" + field.name + "` has type `" + format_of(columns[i]->type) +
                            "`, but its field declares `" + format_of(field.type) + "`"}};
    }
  }
  // Moved only after the loop, whose checks and messages still read both.
  return RecordBatch(std::move(schema), std::move(columns), num_rows);
}

Result<RecordBatch, ArrowError> RecordBatch::from_columns(std::vector<std::string> names,
                                                          std::vector<ArrayRef> columns, int64_t num_rows) {
  if (names.size() != columns.size()) {
    return Err{ArrowError{"Record batch has " + std::to_string(names.size()) + " names but " +
                          std::to_string(columns.size()) + " columns"}};
  }
  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    // The type and null count are read here, before the columns are moved below. A column that
    // merely could hold nulls gives a field that is not nullable, so batches cut from the same
    // data can end up with different schemas.
    schema->fields.push_back(Field{std::move(names[i]), columns[i]->type, columns[i]->null_count > 0});
  }
  return make(std::move(schema), std::move(columns), num_rows);
}

ArrayRef RecordBatch::to_struct_array() const {
  // The row count is set explicitly, so a batch without columns keeps its length.
  return std::make_shared<const ArrayData>(
      ArrayData{.type = DataType::of(TypeId::Struct), .length = num_rows_, .children = columns_});
}

}  // namespace rozodudo::arrow
