/*
 * Adds, removes and reads the keys of one chunk, which keeps a dense list of words in slot order
 * beside a byte buffer in order of writing. A slot's rank among the present slots is its index
 * into the words, so bitmap and list have to change together. The holds_string bitmap tells
 * whether a word is an integer or a span into the buffer. Cutting a text out of the buffer
 * therefore means rewriting the spans behind it.
 */
#include "core/quorvel/state/key_chunk.hpp"

#include <limits>

#include "core/fault.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

constexpr const char* kKeyBytesFitU32 = "Key bytes must fit in u32.";
constexpr const char* kKeyBytesUtf8 = "Key bytes must be valid UTF-8.";
constexpr const char* kKeySpanInBuffer = "Key span must lie within the key bytes.";

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

std::uint32_t span_start(std::uint64_t packed) { return static_cast<std::uint32_t>(packed >> 32); }
std::uint32_t span_end(std::uint64_t packed) { return static_cast<std::uint32_t>(packed); }

void check_span(const KeyChunk& chunk, std::uint64_t packed) {
  ensure(span_start(packed) <= span_end(packed) && span_end(packed) <= chunk.bytes.size(), kKeySpanInBuffer);
}

}  // namespace

void insert_key(KeyChunk& chunk, Slot slot, const IdentifierRef& key) {
  if (presence_contains(chunk.present, slot)) return;
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  std::uint64_t packed;
  if (key.is_int()) {
    packed = static_cast<std::uint64_t>(key.as_int());
  } else {
    const std::string_view text = key.text();
    const std::uint64_t start = chunk.bytes.size();
    // Comes first so that the subtraction in the next check cannot wrap; both checks run before
    // the chunk is written to.
    ensure(start <= kMaxOffset, kKeyBytesFitU32);
    ensure(text.size() <= kMaxOffset - start, kKeyBytesFitU32);
    chunk.bytes.insert(chunk.bytes.end(), text.begin(), text.end());
    // The end is one past the last byte: three bytes written at offset 5 pack as 5 << 32 | 8.
    packed = start << 32 | chunk.bytes.size();
    presence_insert(chunk.holds_string, slot);
  }
  chunk.packed_keys.insert(chunk.packed_keys.begin() + rank, packed);
  presence_insert(chunk.present, slot);
}

void insert_key(KeyChunk& chunk, Slot slot, const Identifier& key) {
  insert_key(chunk, slot, IdentifierRef::borrowed(key));
}

bool remove_key(KeyChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return false;
  const std::uint32_t rank = presence_remove(chunk.present, slot);
  const std::uint64_t packed = chunk.packed_keys[rank];
  chunk.packed_keys.erase(chunk.packed_keys.begin() + rank);
  if (!presence_contains(chunk.holds_string, slot)) return true;
  presence_remove(chunk.holds_string, slot);

  check_span(chunk, packed);
  const std::uint32_t start = span_start(packed);
  const std::uint32_t length = span_end(packed) - start;
  chunk.bytes.erase(chunk.bytes.begin() + start, chunk.bytes.begin() + span_end(packed));
  // Texts written after the removed one move down by its length.
  const std::uint64_t shift = (std::uint64_t{length} << 32) | length;
  std::size_t i = 0;
  for (Slot s : presence_slots(chunk.present)) {
    std::uint64_t& word = chunk.packed_keys[i++];
    // Buffer order is not slot order, so the remaining slots are all looked at. With 2..5 removed,
    // 5..9 becomes 2..6; a later start is at least `length`, so the low half borrows nothing from
    // the high half.
    if (presence_contains(chunk.holds_string, s) && span_start(word) > start) word -= shift;
  }
  return true;
}

IdentifierRef key_at(const KeyChunk& chunk, Slot slot, std::uint64_t packed) {
  if (!presence_contains(chunk.holds_string, slot)) return IdentifierRef(static_cast<std::int64_t>(packed));
  check_span(chunk, packed);
  const std::string_view text(reinterpret_cast<const char*>(chunk.bytes.data()) + span_start(packed),
                              span_end(packed) - span_start(packed));
  ensure(is_valid_utf8(text), kKeyBytesUtf8);
  return IdentifierRef::borrowed_text(text);
}

}  // namespace rozodudo
