/*
 * Trims, slices, reverses, pads, replaces and case-maps UTF-8 texts, and caches compiled regular
 * expressions for repeated matching. The text functions find characters by their first and
 * continuation bytes and count on valid input, which they do not check. Results are views into the
 * input, texts committed to the caller's TextStore, or a string that is cleared and refilled.
 * Matching needs an order of calls: compile selects the engine that matches then uses, and must
 * have returned one.
 */
#include "query/capabilities/text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <re2/re2.h>
#include <unicode/ucasemap.h>

#include "core/fault.hpp"
#include "core/refusal_reserve.hpp"

namespace rozodudo::query {
namespace {

constexpr bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the sequence its first byte announces.
constexpr std::size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Joins the payload bits of one character: E2 80 83 gives 2 << 12 | 0 << 6 | 3 = 0x2003, an em
// space. The caller vouches that length fits the sequence and that its bytes lie within text.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + at);
  switch (length) {
    case 1:
      return b[0];
    case 2:
      return ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    case 3:
      return ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    default:
      return ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
  }
}

// The zero-width space, 0x200B, lies just past the 0x200A range and is not trimmed.
constexpr bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Opened on first use and kept for the life of the process. The language runs a static initialiser
// once even when several threads arrive together.
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    ensure(U_SUCCESS(status) && m != nullptr, "the Unicode case tables must load");
    return m;
  }();
  return map;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Pieces the library takes at once; cut at character boundaries.
constexpr std::size_t kCasePiece = std::size_t{1} << 28;

// ASCII texts keep their length and go through the byte function, others through the library's fn,
// so the two arguments must describe the same mapping.
std::string_view map_case(std::string_view text, TextStore& store, CaseFn fn, char (*ascii)(char)) {
  if (text_is_ascii(text)) {
    if (text.empty()) return {};
    char* out = store.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = ascii(text[i]);
    return store.commit(text.size());
  }
  if (text.size() <= kCasePiece) {
    // One piece, mapped straight into the store.
    const auto length = static_cast<int32_t>(text.size());
    // At the largest piece, 2^28 bytes, this is 805,306,384, which still fits the int32_t the
    // library takes.
    std::size_t capacity = std::size_t{3} * text.size() + 16;
    for (;;) {
      char* out = store.reserve(capacity);
      UErrorCode status = U_ZERO_ERROR;
      const int32_t written = fn(case_map(), out, static_cast<int32_t>(capacity), text.data(), length, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow the library reports the full length it needs, so the next try has enough
        // room. Nothing was committed, so the store is just reserved again.
        capacity = static_cast<std::size_t>(written);
        continue;
      }
      // A result that exactly fills the buffer only raises the warning that it is not terminated,
      // which U_SUCCESS accepts.
      ensure(U_SUCCESS(status), "case mapping of valid text must succeed");
      return store.commit(static_cast<std::size_t>(written));
    }
  }
  // Longer texts are gathered in a string, since the length of a mapped piece is known only
  // afterwards, and reach the store in one copy.
  std::string mapped;
  std::size_t at = 0;
  while (at < text.size()) {
    // A cut that falls on a continuation byte moves back to the first byte of its character, at
    // most three steps, so no character is split between pieces.
    std::size_t end = std::min(text.size(), at + kCasePiece);
    while (end < text.size() && continuation(static_cast<unsigned char>(text[end]))) --end;
    const auto length = static_cast<int32_t>(end - at);
    // A character grows to at most three times its bytes under a full mapping.
    std::size_t capacity = std::size_t{3} * (end - at) + 16;
    for (;;) {
      const std::size_t before = mapped.size();
      // Grown for the worst case and cut back to what was written. On overflow it returns to its
      // earlier length, so the retry writes to the same place.
      mapped.resize(before + capacity);
      UErrorCode status = U_ZERO_ERROR;
      const int32_t written = fn(case_map(), mapped.data() + before, static_cast<int32_t>(capacity), text.data() + at,
                                 length, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.resize(before);
        capacity = static_cast<std::size_t>(written);
        continue;
      }
      ensure(U_SUCCESS(status), "case mapping of valid text must succeed");
      mapped.resize(before + static_cast<std::size_t>(written));
      break;
    }
    at = end;
  }
  return store.copy(mapped);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::optional<std::string_view> text_slice(std::string_view text, std::uint64_t start, std::uint64_t end,
                                           std::uint64_t& count) {
  // Byte offsets of the start and end characters, found in one walk.
  std::size_t from = text.size(), to = text.size();
  std::uint64_t k = 0;
  // Both offsets begin at the end of the text, which serves an index equal to the character count,
  // never met in the loop. For "aéb" and 1..2, from is 1 and to is 3, giving "é".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    if (k == start) from = i;
    if (k == end) to = i;
    ++k;
  }
  // The walk runs to the end even when both offsets are known, because count reports the length on
  // success too.
  count = k;
  // start needs no test of its own: it is at most end, and end at most k.
  if (end < start || end > k) return std::nullopt;
  return text.substr(from, to - from);
}

std::string_view text_trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Steps by whole characters, since white space can take several bytes: the no-break space is
    // C2 A0.
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (!white_space(decode_at(text, at, length))) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view text_trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Backs up over continuation bytes to the first byte of the last character, so end - start is
    // its length.
    std::size_t start = end - 1;
    while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view text_uppercase(std::string_view text, TextStore& store) {
  return map_case(text, store, &ucasemap_utf8ToUpper, &ascii_upper);
}

std::string_view text_lowercase(std::string_view text, TextStore& store) {
  return map_case(text, store, &ucasemap_utf8ToLower, &ascii_lower);
}

std::string_view text_reverse(std::string_view text, TextStore& store) {
  if (text.empty()) return {};
  const std::size_t n = text.size();
  char* out = store.reserve(n);
  for (std::size_t at = 0; at < n;) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    // Each sequence is copied whole to its mirrored place: in "aé", 3 bytes, 'a' goes to 3 - 0 - 1
    // = 2 and "é" to 3 - 1 - 2 = 0. A combining mark is a character of its own, so it lands ahead
    // of its base letter.
    std::memcpy(out + n - at - length, text.data() + at, length);
    at += length;
  }
  return store.commit(n);
}

// out is cleared first, so none of the views may point into it. An empty old is found at 0, which
// puts the replacement in front of the text.
void text_replace_first(std::string_view text, std::string_view old, std::string_view replacement, std::string& out) {
  out.clear();
  const std::size_t at = text.find(old);
  if (at == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, at)).append(replacement).append(text.substr(at + old.size()));
}

void text_replace_all(std::string_view text, std::string_view old, std::string_view replacement, std::string& out) {
  out.clear();
  // The search loop below would never advance on an empty old, so this case walks the characters
  // instead: "ab" with "-" gives "-a-b-".
  if (old.empty()) {
    // Counts one replacement per byte and one for the end: exact for ASCII, more than needed for
    // longer sequences.
    out.reserve(text.size() + (text.size() + 1) * replacement.size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
      out.append(replacement).append(text.substr(at, length));
      at += length;
    }
    out.append(replacement);
    return;
  }
  std::size_t from = 0;
  // The search resumes behind the match in the source, so replacements are not searched again:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t at; (at = text.find(old, from)) != std::string_view::npos; from = at + old.size())
    out.append(text.substr(from, at - from)).append(replacement);
  out.append(text.substr(from));
}

// Compares the size with what the first byte announces: "é" has 2 bytes and announces 2, while
// "ab" has 2 where 1 is announced.
std::optional<std::string_view> text_padding_character(std::string_view fill) {
  if (fill.empty() || fill.size() != sequence_length(static_cast<unsigned char>(fill[0]))) return std::nullopt;
  return fill;
}

// fill must not be empty, as the size checks divide by its length; text_padding_character returns
// a fitting one. out is set only for Padded and Unchanged.
PadOutcome text_pad(std::string_view text, std::uint64_t width, std::string_view fill, bool at_start, TextStore& store,
                    std::string_view& out) {
  const std::uint64_t count = text_char_count(text);
  if (count >= width) {
    out = text;
    return PadOutcome::Unchanged;
  }
  const std::uint64_t missing = width - count;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Written so that the checks do not wrap themselves: the division proves the product fits before
  // the second test computes it, and the subtraction does the same for the sum.
  if (missing > kMax / fill.size() || text.size() > kMax - missing * fill.size()) return PadOutcome::Overflow;
  const std::uint64_t total = text.size() + missing * fill.size();
  if (total > kMaxProducedText) return PadOutcome::Capacity;
  char* bytes;
  // A refused allocation becomes an outcome instead of an exception; nothing has been written or
  // committed by then.
  try {
    bytes = store.reserve(total);
  } catch (const std::bad_alloc&) {
    return PadOutcome::Allocation;
  }
  char* at = bytes;
  // at marks the next free byte. The text goes in before the padding or after it, and together
  // they fill exactly total bytes.
  if (!at_start) at = std::copy(text.begin(), text.end(), at);
  if (fill.size() == 1) {
    std::memset(at, fill[0], missing);
    at += missing;
  } else {
    for (std::uint64_t k = 0; k < missing; ++k) at = std::copy(fill.begin(), fill.end(), at);
  }
  if (at_start) std::copy(text.begin(), text.end(), at);
  out = store.commit(total);
  return PadOutcome::Padded;
}

namespace {

// The error text is built from this constant, so the message follows a change here.
constexpr int kNestingLimit = 250;
// The engine's memory: two thirds (10 MiB) for the program, the rest for the
// lazy automata.
constexpr std::int64_t kEngineMemory = std::int64_t{15} << 20;

// What a compile may take at its peak: the program's stages up to 16 times
// the engine's memory (measured near 12, a budget filled by large classes;
// the reverse program, compiled after, takes less), the parse and the counted
// repetitions it expands up to 64 KiB a pattern byte (measured near 35).
std::size_t compile_room(std::size_t pattern_bytes) {
  // A pattern of 100 bytes gets 240 MiB plus 6.25 MiB.
  return std::size_t{16} * kEngineMemory + (pattern_bytes << 16);
}

// The deepest nesting of groups and classes, outside escapes.
int pattern_nesting(std::string_view pattern) {
  // A scan of brackets, not a parse: an unmatched ')' is ignored and left for the engine to
  // report. "((a)[b])" gives 2.
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped character inside classes as well as outside, so "\(" opens no group.
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // A class counts one level above the open groups but leaves depth alone, since another '['
      // inside it opens nothing here.
      deepest = std::max(deepest, depth + 1);
      // A bracket first in the class (after a negation) is a literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// One cache entry: engine is set, or error says why there is none. Failures are kept too, so a bad
// pattern is not compiled again. pattern repeats the table's key, letting last_ be compared and
// looked up again.
struct PatternCache::Compiled {
  std::string pattern;
  std::unique_ptr<re2::RE2> engine;
  std::string error;
};

// Defaulted here, where Compiled and re2::RE2 are complete types; destroying their unique_ptr
// needs that.
PatternCache::PatternCache() = default;
PatternCache::~PatternCache() = default;
PatternCache::PatternCache(PatternCache&&) noexcept = default;
PatternCache& PatternCache::operator=(PatternCache&&) noexcept = default;

const re2::RE2* PatternCache::compile(std::string_view pattern, std::string& error) {
  // Consecutive calls with one pattern skip the table lookup.
  if (!last_ || last_->pattern != pattern) {
    auto found = patterns_.find(absl::string_view(pattern.data(), pattern.size()));
    if (found == patterns_.end()) {
      auto compiled = std::make_unique<Compiled>();
      compiled->pattern = std::string(pattern);
      if (pattern_nesting(pattern) > kNestingLimit) {
        compiled->error = "exceeds the nesting limit of " + std::to_string(kNestingLimit);
      } else {
        re2::RE2::Options options;
        options.set_log_errors(false);
        options.set_max_mem(kEngineMemory);
        std::unique_ptr<re2::RE2> engine;
        {
          // The engine's compile does not survive a refusal: on the room
          // handed back it finishes, and the evaluation ends out of memory.
          RefusalReserve reserve(compile_room(pattern.size()));
          engine = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
          // A pattern anchored at the end compiles its reverse program at its
          // first match: a match here has it compiled on the reserve too.
          if (engine->ok()) (void)re2::RE2::PartialMatch(re2::StringPiece(), *engine);
          // Tested after the trial match, so a refusal in either step counts. The throw comes
          // before the entry is stored, so a later call starts afresh.
          if (reserve.spent()) throw std::bad_alloc();
        }
        if (engine->ok()) compiled->engine = std::move(engine);
        else compiled->error = engine->error();
      }
      found = patterns_.emplace(std::string(pattern), std::move(compiled)).first;
    }
    // Points at the heap entry and not at a slot of the table, so it stays valid when the table
    // grows.
    last_ = found->second.get();
  }
  // error is left untouched on success, so callers have to test the returned pointer.
  if (!last_->engine) error = last_->error;
  return last_->engine.get();
}

bool PatternCache::matches(std::string_view text) {
  try {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *last_->engine);
  } catch (...) {
    // Leaked on purpose: its destructor would walk the half-grown tables. The
    // next compile of the same pattern makes a new engine.
    (void)last_->engine.release();
    // The lookup reads the pattern through last_, so it comes before the reset, and the erase that
    // destroys the entry comes last. With last_ null, compile must run again before another match.
    const auto found = patterns_.find(absl::string_view(last_->pattern.data(), last_->pattern.size()));
    last_ = nullptr;
    patterns_.erase(found);
    throw;
  }
}

}  // namespace rozodudo::query
