#include "core/quorvel/persist/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "core/quorvel/persist/load_check.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

// None for success, else the kind of the failure.
using IoOutcome = std::optional<IoErrorKind>;

IoOutcome last_error() { return io_error_kind_from_errno(errno); }

// A path the operating system can take: no NUL byte inside.
std::optional<std::string> os_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::string_view trim_trailing(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

IoOutcome make_directory(std::string_view path) {
  const auto os = os_path(path);
  if (!os) return IoErrorKind::InvalidInput;
  if (::mkdir(os->c_str(), 0777) == 0) return std::nullopt;
  const int error = errno;
  if (error != ENOENT && is_directory(*os)) return std::nullopt;
  return io_error_kind_from_errno(error);
}

// Missing ancestors first, when the directory itself cannot be made for want of
// them; a directory that exists, or that another process made meanwhile, is fine.
IoOutcome create_directories(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const IoOutcome first = make_directory(path);
  if (first != IoErrorKind::NotFound) return first;
  const auto parent = directory_part(path);
  if (!parent) return IoErrorKind::Uncategorized;
  if (IoOutcome failed = create_directories(*parent)) return failed;
  return make_directory(path);
}

IoOutcome write_whole_file(std::string_view path, std::string_view text) {
  const auto os = os_path(path);
  if (!os) return IoErrorKind::InvalidInput;
  const int fd = ::open(os->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  IoOutcome outcome;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      outcome = last_error();
      break;
    }
    if (written == 0) {
      outcome = IoErrorKind::WriteZero;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return outcome;
}

IoOutcome read_whole_file(std::string_view path, std::string& out) {
  const auto os = os_path(path);
  if (!os) return IoErrorKind::InvalidInput;
  const int fd = ::open(os->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  IoOutcome outcome;
  try {
    // The size is only a hint: the file may change while it is read.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
      out.reserve(static_cast<std::size_t>(info.st_size) + 1);
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        outcome = last_error();
        break;
      }
      if (got == 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    outcome = IoErrorKind::OutOfMemory;
  }
  ::close(fd);
  return outcome;
}

QuorvelError io_error(FileError error) { return quorvel_error::Io(std::move(error)); }

}  // namespace

std::optional<std::string_view> directory_part(std::string_view path) {
  path = trim_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path.substr(0, 0);
  if (slash == 0) return path.substr(0, 1);
  return trim_trailing(path.substr(0, slash));
}

Result<void, QuorvelError> write_state_file(std::string_view path, RenderStateText render) {
  if (const auto directory = directory_part(path); directory && !directory->empty()) {
    if (const IoOutcome failed = create_directories(*directory))
      return Err{io_error(file_error::DirectoryCreation{file_error_path(*directory), *failed})};
  }
  const std::optional<std::string> text = render();
  if (!text) return Err{io_error(file_error::FileWrite{file_error_path(path), IoErrorKind::InvalidData})};
  if (const IoOutcome failed = write_whole_file(path, *text))
    return Err{io_error(file_error::FileWrite{file_error_path(path), *failed})};
  return {};
}

Result<GraphState, QuorvelError> read_state_file(std::string_view path, ParseStateText parse) {
  std::string text;
  if (const IoOutcome failed = read_whole_file(path, text))
    return Err{io_error(file_error::FileRead{file_error_path(path), *failed})};
  if (!is_valid_utf8(text)) return Err{io_error(file_error::FileRead{file_error_path(path), IoErrorKind::InvalidData})};
  std::optional<GraphState> state = parse(text);
  if (!state || !complete_loaded_state(*state)) return Err{io_error(file_error::CorruptedFile{file_error_path(path)})};
  return std::move(*state);
}

}  // namespace rozodudo
