#include "core/quorvel/tables/arrow.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "core/hash_table.hpp"
#include <absl/container/inlined_vector.h>

#include "core/arrow/builder.hpp"
#include "core/loops.hpp"

namespace rozodudo {
namespace {

// A list of values handed in as a column.
class ValueListSource {
 public:
  explicit ValueListSource(std::span<const Value> values) : values_(values) {}

  std::size_t size() const { return values_.size(); }
  std::optional<ValueKind> kind(std::size_t row) const {
    if (values_[row].is_null()) return std::nullopt;
    return values_[row].kind();
  }
  template <ValueKind K>
  std::optional<KindPayloadT<K>> read(std::size_t row) const {
    if (values_[row].is_null()) return std::nullopt;
    return value_payload<K>(values_[row]);
  }

 private:
  std::span<const Value> values_;
};

DataType data_type_of(ValueKind kind) {
  static_assert(static_cast<int>(ValueKind::String) == static_cast<int>(DataTypeKind::String) &&
                static_cast<int>(ValueKind::Duration) == static_cast<int>(DataTypeKind::Duration));
  return DataType(static_cast<DataTypeKind>(kind));
}

struct Unchanged {
  template <class T>
  T operator()(T value) const {
    return value;
  }
};
struct ToMillis {
  std::int64_t operator()(DateTime value) const { return datetime_to_millis(value); }
  std::int64_t operator()(Duration value) const { return duration_to_millis(value); }
};

// Sources that hand out whole stretches of a leaf (attribute columns).
template <class Source>
constexpr bool kHasStoredRuns = requires(Source& source) { source.template stored_run<ValueKind::Int>(0); };

// The texts of a run whose spans all lie in the leaf's bytes (a fault
// otherwise), read by position without further checks.
inline auto checked_texts(const TextRun& run) {
  const StringSpan* spans = run.cells->spans.data() + run.start;
  const std::size_t stored = run.cells->bytes.size();
  if (run.start + run.length > run.cells->spans.size()) fault(kStringSpanInBuffer);
  bool sound = true;
  for (std::size_t i = 0; i < run.length; ++i) sound &= spans[i].start <= spans[i].end && spans[i].end <= stored;
  if (!sound) fault(kStringSpanInBuffer);
  const char* bytes = reinterpret_cast<const char*>(run.cells->bytes.data());
  return [spans, bytes](std::int64_t i) {
    const StringSpan span = spans[i];
    return std::string_view(bytes + span.start, span.end - span.start);
  };
}

// The shortest run of stored cells copied whole when its chunk has more rows.
constexpr std::size_t kCopiedRun = 32;

template <ValueKind K, class Builder, class Source, class Convert = Unchanged>
void fill(Builder& builder, Source& source, Convert convert = {}) {
  const std::size_t rows = source.size();
  if constexpr (K == ValueKind::Int && requires { source.copy_int_keys(nullptr); }) {
    // Integer keys laid out flat are written in one loop.
    if (source.int_keys_flat()) {
      source.copy_int_keys(builder.append_slots(static_cast<std::int64_t>(rows)));
      return;
    }
  }
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (K != ValueKind::Bool && kHasStoredRuns<Source>) {
      // A run copied whole is taken when it is long or is all the chunk's rows;
      // short runs between gaps are read with the rest of their chunk.
      if (const auto run = source.template stored_run<K>(row);
          !run.empty() && (run.size() >= kCopiedRun || source.ends_chunk(row, run.size()))) {
        const auto count = static_cast<std::int64_t>(run.size());
        if constexpr (std::is_same_v<Convert, Unchanged> && K != ValueKind::String) {
          builder.append_values(run.data(), count);
        } else {
          // Texts that lie end to end in the leaf go over in one copy.
          bool copied = false;
          if constexpr (K == ValueKind::String && requires { builder.append_texts(0, nullptr, run); }) {
            // Views take each text where it lies; the run's spans are checked
            // once, so the row loop reads them from registers.
            builder.append_texts(count, run.end_of_bytes(), checked_texts(run));
            copied = true;
          } else if constexpr (K == ValueKind::String) {
            if (const auto packed = run.packed()) {
              builder.append_packed(*packed, count, [&run](std::int64_t i) { return run.packed_end(std::size_t(i)); });
              copied = true;
            }
          }
          if (!copied)
            for (std::size_t i = 0; i < run.size(); ++i) builder.append(convert(run[i]));
        }
        row += run.size() - 1;
        continue;
      }
    }
    if constexpr (kHasStoredRuns<Source>) {
      const std::size_t read = source.template read_chunk_rows<K>(
          row, [&](auto payload) { builder.append(convert(payload)); }, [&] { builder.append_null(); });
      if (read > 0) {
        row += read - 1;
        continue;
      }
    }
    if constexpr (requires { source.prefetch(row); }) source.prefetch(row);
    if (auto payload = source.template read<K>(row)) {
      builder.append(convert(*payload));
    } else {
      builder.append_null();
    }
  }
}

template <ValueKind K, class Builder, class Source, class Convert = Unchanged>
arrow::ArrayRef filled(Builder builder, Source& source, Convert convert = {}) {
  fill<K>(builder, source, convert);
  return builder.finish();
}

// Distinct kinds of the non-null values in the order they first appear.
template <class Source>
absl::InlinedVector<ValueKind, 6> column_kinds(Source& source) {
  absl::InlinedVector<ValueKind, 6> kinds;
  if constexpr (requires { source.uniform_kind(); }) {
    if (auto kind = source.uniform_kind()) {
      kinds.push_back(*kind);
      return kinds;
    }
  }
  const std::size_t rows = source.size();
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (kHasStoredRuns<Source>) {
      std::optional<ValueKind> kind;
      if (const std::size_t seen = source.chunk_rows_kind(row, kind); seen > 0) {
        if (kind && (kinds.empty() || kinds.back() != *kind) &&
            std::find(kinds.begin(), kinds.end(), *kind) == kinds.end())
          kinds.push_back(*kind);
        row += seen - 1;
        continue;
      }
    }
    auto kind = source.kind(row);
    if (!kind || (!kinds.empty() && kinds.back() == *kind)) continue;
    if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) kinds.push_back(*kind);
  }
  return kinds;
}

template <class Builder, class Source, class TooLarge>
Result<arrow::ArrayRef, QuorvelError> text_column(Builder builder, Source& source, TooLarge& too_large,
                                                  std::int64_t text_bytes) {
  if (text_bytes > 0) builder.reserve_text(text_bytes);
  fill<ValueKind::String>(builder, source);
  auto array = builder.finish();
  if (!array.ok()) return Err{too_large()};
  return std::move(array).value();
}

// Rows of a long text column written as views by one task.
constexpr std::int64_t kViewBlock = std::int64_t{1} << 16;

template <class Source, class TooLarge>
Result<arrow::ArrayRef, QuorvelError> view_column(Source& source, TooLarge& too_large, std::int64_t text_bytes) {
  const auto rows = static_cast<std::int64_t>(source.size());
  if constexpr (requires { source.slice(0, 0); }) {
    // A long column whose texts fit the bound is written in blocks of rows on
    // workers: one task writing every view is the longest of an export's tasks.
    if (rows >= 2 * kViewBlock && text_bytes > 0 && text_bytes <= arrow::Utf8Builder::kMaxBytes) {
      arrow::Utf8ViewBuilder builder(rows);
      auto blocks = builder.blocks(rows, kViewBlock);
      loops::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
        const auto from = static_cast<std::int64_t>(b) * kViewBlock;
        auto part = source.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(std::min(kViewBlock, rows - from)));
        fill<ValueKind::String>(blocks[b], part);
      });
      builder.join_blocks(blocks, [](std::size_t n, auto&& each) { loops::parallel_for(std::size_t{0}, n, each); });
      auto array = builder.finish();
      if (!array.ok()) return Err{too_large()};
      return std::move(array).value();
    }
  }
  return text_column(arrow::Utf8ViewBuilder(rows), source, too_large, text_bytes);
}

// `too_large` is the table's error for text beyond what 32-bit offsets address;
// `text_bytes`, when known, bounds the bytes of the column's texts.
template <class Source, class TooLarge>
Result<arrow::ArrayRef, QuorvelError> column_of(std::string_view name, Source& source, TooLarge&& too_large,
                                                TextLayout texts = TextLayout::Offsets, std::int64_t text_bytes = 0) {
  const auto kinds = column_kinds(source);
  if (kinds.size() >= 2) {
    std::vector<DataType> types;
    for (ValueKind kind : kinds) types.push_back(data_type_of(kind));
    return Err{ConversionError(conversion_error::MixedColumnTypes{std::string(name), std::move(types)})};
  }
  const auto rows = static_cast<std::int64_t>(source.size());
  if (kinds.empty()) return arrow::make_null_array(rows);
  switch (kinds[0]) {
    case ValueKind::Int:
      return filled<ValueKind::Int>(arrow::Int64Builder(rows), source);
    case ValueKind::Float:
      return filled<ValueKind::Float>(arrow::Float64Builder(rows), source);
    case ValueKind::Bool:
      return filled<ValueKind::Bool>(arrow::BooleanBuilder(rows), source);
    case ValueKind::DateTime:
      return filled<ValueKind::DateTime>(arrow::TimestampBuilder(arrow::TimeUnit::Millisecond, rows), source,
                                         ToMillis{});
    case ValueKind::Duration:
      return filled<ValueKind::Duration>(arrow::DurationBuilder(arrow::TimeUnit::Millisecond, rows), source,
                                         ToMillis{});
    case ValueKind::String:
      if (texts == TextLayout::Views) return view_column(source, too_large, text_bytes);
      return text_column(arrow::Utf8Builder(rows), source, too_large, text_bytes);
    case ValueKind::Null:
      break;
  }
  fault("internal error: entered unreachable code: Column data type must be String, Int, Float, Bool, DateTime, "
        "or Duration.");
}

QuorvelError conversion(ConversionError error) { return QuorvelError(std::move(error)); }

// Tables with fewer rows build their columns one after another.
constexpr std::size_t kBuiltInParallelFrom = std::size_t{1} << 16;

// The text bytes every leaf of a column holds: a bound on the bytes of any
// table's texts of it. Large buffers are mapped pages, so reserving the bound
// touches nothing beyond what the texts fill.
std::int64_t stored_text_bytes(const AttributeColumn* column) {
  if (column == nullptr) return 0;
  std::int64_t bytes = 0;
  for (ChunkEntry<AttributeChunk> entry : chunk_tree_leaves(*column))
    if (const auto* cells = std::get_if<StringCells>(entry.leaf)) bytes += static_cast<std::int64_t>(cells->bytes.size());
  return bytes;
}

struct NodeSide {
  using Address = NodeAddress;
  static constexpr std::array<std::string_view, 1> kReserved{"node_index"};
  static const AttributeDirectory& directory(const GraphState& state) { return state.node_attributes; }
  static QuorvelError creation_error(const std::optional<GroupIndex>& group) {
    return conversion(conversion_error::NodeDataFrameCreation{group});
  }
};

struct EdgeSide {
  using Address = EdgeAddress;
  static constexpr std::array<std::string_view, 2> kReserved{"source_node_index", "target_node_index"};
  static const AttributeDirectory& directory(const GraphState& state) { return state.edge_attributes; }
  static QuorvelError creation_error(const std::optional<GroupIndex>& group) {
    return conversion(conversion_error::EdgeDataFrameCreation{group});
  }
};

struct Columns {
  std::vector<std::string> names;
  std::vector<arrow::ArrayRef> arrays;
};

// The reserved names first, then the index columns (`add_index_columns`), then
// the attributes by text name, then the names as the C schema carries them.
template <class Side, class IndexColumns>
Result<arrow::RecordBatch, QuorvelError> table_of(const GraphState& state, const AttributeSchema& schema,
                                                  std::span<const typename Side::Address> rows,
                                                  const std::optional<GroupIndex>& group, TextLayout texts,
                                                  IndexColumns&& add_index_columns) {
  if (auto reserved = reserved_attribute(schema, Side::kReserved))
    return Err{conversion(conversion_error::ReservedAttributeName{AttributeName(*reserved)})};
  auto too_large = [&] { return Side::creation_error(group); };
  const auto attributes = schema_attribute_columns(schema);
  Columns columns;
  columns.names.reserve(attributes.size() + 2);
  columns.arrays.reserve(attributes.size() + 2);
  // Every column on a task of its own; the first failure in column order wins.
  Result<void, QuorvelError> index_columns;
  std::vector<std::optional<Result<arrow::ArrayRef, QuorvelError>>> built(attributes.size());
  auto index = [&] { index_columns = add_index_columns(columns, too_large, texts); };
  auto attribute = [&, ascending = strictly_ascending(rows)](std::size_t i) {
    const AttributeColumn* column = attribute_column_of(Side::directory(state), *attributes[i].name);
    AttributeColumnSource<typename Side::Address> source(column, rows, ascending);
    // Short tables let their text buffers grow: a bound from the whole column could far exceed them.
    const std::int64_t text_bytes = rows.size() < kBuiltInParallelFrom ? 0 : stored_text_bytes(column);
    built[i].emplace(column_of(attributes[i].text, source, too_large, texts, text_bytes));
  };
  if (rows.size() < kBuiltInParallelFrom) {
    // Short tables start no threads.
    index();
    for (std::size_t i = 0; i < attributes.size(); ++i) attribute(i);
  } else {
    loops::parallel_invoke(index, [&] { loops::parallel_for(std::size_t{0}, attributes.size(), attribute); });
  }
  RZ_CHECK(std::move(index_columns));
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    columns.arrays.push_back(RZ_TRY(std::move(*built[i])));
    columns.names.push_back(attributes[i].text);
  }
  // The C schema ends a name at its first NUL: such a name cannot be carried
  // whole, and two names of one text cannot stand side by side.
  HashSet<std::string_view> distinct(columns.names.begin(), columns.names.end());
  const auto cut = [](std::string_view name) { return name.find('\0') != std::string_view::npos; };
  if (distinct.size() != columns.names.size() || std::any_of(columns.names.begin(), columns.names.end(), cut))
    return Err{too_large()};
  auto batch = arrow::RecordBatch::from_columns(std::move(columns.names), std::move(columns.arrays),
                                                static_cast<std::int64_t>(rows.size()));
  if (!batch.ok()) return Err{too_large()};
  return std::move(batch).value();
}

template <class Source, class TooLarge>
Result<void, QuorvelError> add_column(Columns& columns, std::string_view name, Source source, TooLarge& too_large,
                                      TextLayout texts) {
  columns.arrays.push_back(RZ_TRY(column_of(name, source, too_large, texts)));
  columns.names.emplace_back(name);
  return {};
}

}  // namespace

Result<arrow::ArrayRef, QuorvelError> build_arrow_column(std::string_view name, std::span<const Value> values) {
  ValueListSource source(values);
  return column_of(name, source, [] { return NodeSide::creation_error(std::nullopt); });
}

Result<arrow::RecordBatch, QuorvelError> nodes_to_record_batch(const GraphState& state,
                                                              const AttributeSchema& schema,
                                                              std::span<const NodeAddress> addresses,
                                                              const std::optional<GroupIndex>& group_index,
                                                              TableExport& shared) {
  return table_of<NodeSide>(state, schema, addresses, group_index, shared.texts,
                            [&](Columns& columns, auto& too_large, TextLayout texts) {
                              const NodeKeyLayout* keys = shared.keys.for_rows(addresses.size());
                              return add_column(columns, "node_index", node_key_values(state, addresses, keys),
                                                too_large, texts);
                            });
}

Result<arrow::RecordBatch, QuorvelError> edges_to_record_batch(const GraphState& state,
                                                              const AttributeSchema& schema,
                                                              std::span<const EdgeAddress> addresses,
                                                              const std::optional<GroupIndex>& group_index,
                                                              TableExport& shared) {
  return table_of<EdgeSide>(
      state, schema, addresses, group_index, shared.texts,
      [&](Columns& columns, auto& too_large, TextLayout texts) -> Result<void, QuorvelError> {
        const NodeKeyLayout* keys = shared.keys.for_rows(addresses.size());
        if (keys != nullptr && keys->kind() == ValueKind::Int) {
          // Integer keys of both ends in one walk of the endpoint leaves.
          const auto rows = static_cast<std::int64_t>(addresses.size());
          arrow::Int64Builder sources(rows), targets(rows);
          write_endpoint_keys(state, addresses, *keys, sources.append_slots(rows), targets.append_slots(rows));
          columns.arrays.push_back(sources.finish());
          columns.names.emplace_back("source_node_index");
          columns.arrays.push_back(targets.finish());
          columns.names.emplace_back("target_node_index");
          return {};
        }
        const std::vector<EdgeEndpoints> pairs = edge_endpoint_pairs(state, addresses);
        if (addresses.size() < kBuiltInParallelFrom) {
          RZ_CHECK(add_column(columns, "source_node_index", source_key_values(state, pairs, keys), too_large, texts));
          return add_column(columns, "target_node_index", target_key_values(state, pairs, keys), too_large, texts);
        }
        // Long tables build both ends at once; the source's failure comes first.
        std::optional<Result<arrow::ArrayRef, QuorvelError>> ends[2];
        loops::parallel_invoke(
            [&] {
              auto source = source_key_values(state, pairs, keys);
              ends[0].emplace(column_of("source_node_index", source, too_large, texts));
            },
            [&] {
              auto target = target_key_values(state, pairs, keys);
              ends[1].emplace(column_of("target_node_index", target, too_large, texts));
            });
        columns.arrays.push_back(RZ_TRY(std::move(*ends[0])));
        columns.names.emplace_back("source_node_index");
        columns.arrays.push_back(RZ_TRY(std::move(*ends[1])));
        columns.names.emplace_back("target_node_index");
        return {};
      });
}

Result<ArrowTables, QuorvelError> record_to_arrow_tables(const GraphState& state) {
  return export_tables<arrow::RecordBatch>(state, TextLayout::Offsets, [](arrow::RecordBatch batch) { return batch; });
}

}  // namespace rozodudo
