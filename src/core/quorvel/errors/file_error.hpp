#pragma once
// Failures to store a state to, or load it from, its RON file. Only the path and
// the kind of the operating-system failure are kept.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/quorvel/errors/error_text.hpp"

namespace rozodudo {

// The platform's classification of input and output failures.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  Other,
  Uncategorized,
};
inline constexpr std::size_t kIoErrorKindCount = 43;

// "entity not found", "permission denied", ...
std::string_view io_error_kind_description(IoErrorKind kind);
// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind of an error number; Uncategorized for a number without one.
IoErrorKind io_error_kind_from_errno(int error_number);

void write_piece(std::string& out, IoErrorKind kind);
void write_piece_debug(std::string& out, IoErrorKind kind);

// A path as the errors show it: the caller's bytes with each invalid UTF-8
// sequence replaced by U+FFFD.
std::string file_error_path(std::string_view path_bytes);

namespace file_error {

struct FileRead {
  static constexpr std::string_view variant_name = "FileRead";
  static constexpr std::string_view text = "Failed to read file `{}`: {}";
  static constexpr std::array<std::string_view, 2> field_names{"path", "kind"};
  std::string path;
  IoErrorKind kind;
  auto fields() const { return std::tie(path, kind); }
};
struct FileWrite {
  static constexpr std::string_view variant_name = "FileWrite";
  static constexpr std::string_view text = "Failed to write file `{}`: {}";
  static constexpr std::array<std::string_view, 2> field_names{"path", "kind"};
  std::string path;
  IoErrorKind kind;
  auto fields() const { return std::tie(path, kind); }
};
struct DirectoryCreation {
  static constexpr std::string_view variant_name = "DirectoryCreation";
  static constexpr std::string_view text = "Failed to create directory `{}`: {}";
  static constexpr std::array<std::string_view, 2> field_names{"path", "kind"};
  std::string path;
  IoErrorKind kind;
  auto fields() const { return std::tie(path, kind); }
};
struct CorruptedFile {
  static constexpr std::string_view variant_name = "CorruptedFile";
  static constexpr std::string_view text = "File `{}` is corrupted";
  static constexpr std::array<std::string_view, 1> field_names{"path"};
  std::string path;
  auto fields() const { return std::tie(path); }
};

}  // namespace file_error

// Variants in discriminant order. Display "Failed to read file `a.ron`: entity not
// found"; debug FileRead { path: "a.ron", kind: NotFound }.
class FileError : public ErrorOf<file_error::FileRead, file_error::FileWrite,
                                 file_error::DirectoryCreation, file_error::CorruptedFile> {
 public:
  using ErrorOf::ErrorOf;
  const std::string& path() const;
};

}  // namespace rozodudo
