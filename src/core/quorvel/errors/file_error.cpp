/*
 * Turns errno values into an IoErrorKind, a kind into its name or description, and raw path bytes
 * into valid UTF-8 text. One constant table, indexed by the enum value, serves both text forms:
 * messages take the description and debug output the name. Paths are walked one sequence at a
 * time, with utf8_sequence deciding how far each step goes and whether the bytes are kept or
 * replaced.
 */
#include "core/quorvel/errors/file_error.hpp"

#include <cerrno>

namespace rozodudo {
namespace {

struct KindRow {
  std::string_view name;
  std::string_view description;
};

// Rows are found by position, so they must follow the enumerators' order: NotFound is 0 and reads
// the first row, PermissionDenied is 1 and reads the second. Swapped rows still compile and give
// the wrong text, and a missing row leaves an empty one at the end.
constexpr std::array<KindRow, kIoErrorKindCount> kKinds = {{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
}};
// Uncategorized is 42, so the count must be 43. A new kind belongs before Uncategorized, because
// one added after it would not trip this check.
static_assert(static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1 == kIoErrorKindCount);

// There is no range check, so `kind` must be a declared enumerator.
const KindRow& row(IoErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or, when it is
// ill-formed, minus the length of its maximal well-formed prefix (at least one byte).
int utf8_sequence(std::string_view bytes) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
  // numbers.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Reads the first byte unconditionally, so `bytes` must not be empty.
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. Those two,
  // stray continuation bytes and leads above 0xF4 end in the -1 branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A lower second byte would be an overlong form of a shorter sequence.
    if (lead == 0xE0) low = 0xA0;
    // Higher second bytes would encode the surrogates U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // Higher second bytes would go beyond U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  // On failure at index i, the i bytes before it were acceptable. For E2 82 41, 82 passes at i = 1
  // and 41 fails at i = 2, so the result is -2 and 41 is left to start the next sequence. Input
  // that ends after E2 82 gives -2 as well.
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    unsigned char c = byte(i);
    bool in_range = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!in_range) return -i;
  }
  return length;
}

}  // namespace

std::string_view io_error_kind_description(IoErrorKind kind) { return row(kind).description; }
std::string_view io_error_kind_name(IoErrorKind kind) { return row(kind).name; }

IoErrorKind io_error_kind_from_errno(int error_number) {
  using K = IoErrorKind;
  // InvalidData, WriteZero, UnexpectedEof and Other have no error number here, so this function
  // does not return them. Zero falls to the default like any unlisted number.
  switch (error_number) {
    case ENOENT: return K::NotFound;
    case EPERM:
    case EACCES: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a second label for it would not compile.
    case EAGAIN: return K::WouldBlock;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ELOOP: return K::FilesystemLoop;
    case ESTALE: return K::StaleNetworkFileHandle;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EDQUOT: return K::QuotaExceeded;
    case EFBIG: return K::FileTooLarge;
    case EBUSY: return K::ResourceBusy;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EDEADLK: return K::Deadlock;
    case EXDEV: return K::CrossesDevices;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case E2BIG: return K::ArgumentListTooLong;
    case EINTR: return K::Interrupted;
    case ENOSYS: return K::Unsupported;
    case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case EINPROGRESS: return K::InProgress;
    case EMFILE:
    case ENFILE: return K::TooManyOpenFiles;
    default: return K::Uncategorized;
  }
}

// A scoped enum does not convert to int64_t, so the `kind` field needs its own overloads here and
// in the debug form.
void write_piece(std::string& out, IoErrorKind kind) { out += io_error_kind_description(kind); }
void write_piece_debug(std::string& out, IoErrorKind kind) { out += io_error_kind_name(kind); }

std::string file_error_path(std::string_view path_bytes) {
  std::string text;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  text.reserve(path_bytes.size());
  while (!path_bytes.empty()) {
    int length = utf8_sequence(path_bytes);
    if (length > 0) {
      text.append(path_bytes.substr(0, length));
    } else {
      text += "\xEF\xBF\xBD";
      // Made positive so that the replaced bytes are skipped. utf8_sequence does not return 0, so
      // each pass consumes input and the loop ends. The bytes 61 FF 62 become "a", U+FFFD, "b".
      length = -length;
    }
    path_bytes.remove_prefix(length);
  }
  return text;
}

const std::string& FileError::path() const {
  // The explicit return type matters: without it the lambda would return a copy and path() a
  // dangling reference. Every variant must have a `path` member for this to compile. The result
  // refers into this error and lives no longer than it does.
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, variant());
}

}  // namespace rozodudo
