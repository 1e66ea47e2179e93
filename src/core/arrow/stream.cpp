/*
 * Passes record batches through the C stream interface in both directions. An exported stream
 * keeps its schema, batches and position in an ExportedStream behind private_data, which its
 * callbacks read and its release callback deletes. An import drains the foreign stream at once: it
 * takes the schema first, then one batch after another until the end marker, and releases the
 * stream on return. All imported batches share the one parsed schema.
 */
#include "core/arrow/stream.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/arrow/export.hpp"

namespace rozodudo::arrow {
namespace {

// `next` is the batch to hand out next; it equals the number of batches once the stream has ended.
struct ExportedStream {
  SchemaRef schema;
  std::vector<RecordBatch> batches;
  size_t next = 0;
  std::string last_error{};
};

ExportedStream& state_of(ArrowArrayStream* stream) { return *static_cast<ExportedStream*>(stream->private_data); }

// No exception may cross the C boundary; the only one possible is running out of memory.
template <class F>
int guarded(ArrowArrayStream* stream, F&& body) {
  try {
    body(state_of(stream));
    return 0;
  } catch (const std::exception& error) {
    state_of(stream).last_error = error.what();
  } catch (...) {
    state_of(stream).last_error = "unknown failure";
  }
  // Any value but 0 tells the consumer that the call failed and that the message can be fetched.
  return ENOMEM;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  return guarded(stream, [&](ExportedStream& state) { export_schema(*state.schema, out); });
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  return guarded(stream, [&](ExportedStream& state) {
    if (state.next == state.batches.size()) {
      out->release = nullptr;  // the end of the stream
      return;
    }
    const RecordBatch& batch = state.batches[state.next];
    export_array(batch.to_struct_array(), out);
    // Advanced only after the export succeeded, so a call that failed can be repeated without
    // losing a batch.
    ++state.next;
  });
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  const std::string& text = state_of(stream).last_error;
  // The pointer refers to the stored string, so it holds only until a later failure replaces the
  // text or the stream is released.
  return text.empty() ? nullptr : text.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<ExportedStream*>(stream->private_data);
  stream->release = nullptr;
}

// Owns a foreign stream and releases it once.
struct HeldStream {
  ArrowArrayStream raw{};
  explicit HeldStream(ArrowArrayStream* stream) {
    // The caller must have checked that the stream is not null.
    raw = *stream;
    stream->release = nullptr;
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;
  ~HeldStream() {
    if (raw.release != nullptr) raw.release(&raw);
  }

  // Must be called while the stream is still held, since the message comes from the stream. If
  // there is none, the code is read as an errno value.
  ArrowError failure(int code) {
    const char* text = raw.get_last_error != nullptr ? raw.get_last_error(&raw) : nullptr;
    if (text != nullptr && *text != '\0') return ArrowError{text};
    return ArrowError{"Arrow stream failed: " + std::generic_category().message(code)};
  }
};

}  // namespace

Result<void, ArrowError> export_stream(SchemaRef schema, std::vector<RecordBatch> batches, ArrowArrayStream* out) {
  for (const RecordBatch& batch : batches) {
    // The pointers are compared first, which spares the full comparison when the batches share one
    // schema. That comparison includes nullability: if a column has nulls in one batch and none in
    // another, schemas made by from_columns() differ and the stream is refused.
    if (batch.schema() != schema && *batch.schema() != *schema) {
      return Err{ArrowError{"A record batch of the stream does not have the stream's schema"}};
    }
  }
  // Built after the checks, so `out` is left untouched on an error. Its ownership then passes to
  // private_data, and stream_release frees it.
  auto state = std::make_unique<ExportedStream>(ExportedStream{std::move(schema), std::move(batches)});
  *out = ArrowArrayStream{
      .get_schema = stream_get_schema,
      .get_next = stream_get_next,
      .get_last_error = stream_get_last_error,
      .release = stream_release,
      .private_data = state.release(),
  };
  return {};
}

Result<std::vector<ImportedBatch>, ArrowError> import_stream(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return Err{ArrowError{"Arrow stream has been released"}};
  HeldStream held(stream);
  if (held.raw.get_schema == nullptr || held.raw.get_next == nullptr) {
    return Err{ArrowError{"Arrow stream lacks its callbacks"}};
  }
  // Zeroed, so that a callback that fails without filling it leaves release null and there is
  // nothing to release.
  ArrowSchema schema{};
  if (int code = held.raw.get_schema(&held.raw, &schema); code != 0) {
    if (schema.release != nullptr) schema.release(&schema);
    return Err{held.failure(code)};
  }
  auto imported_schema = RZ_TRY(ImportedSchema::take(&schema));
  std::vector<ImportedBatch> batches;
  while (true) {
    ArrowArray array{};
    if (int code = held.raw.get_next(&held.raw, &array); code != 0) {
      if (array.release != nullptr) array.release(&array);
      return Err{held.failure(code)};
    }
    // Success with an unfilled array marks the end of the stream; a batch of zero rows still has a
    // release callback and does not stop the loop.
    if (array.release == nullptr) break;
    // If one batch is refused, the whole import fails and the batches already taken are released
    // with the vector.
    batches.push_back(RZ_TRY(ImportedBatch::take(imported_schema, &array)));
  }
  return batches;
}

}  // namespace rozodudo::arrow
