#include "core/quorvel/persist/state_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/loops.hpp"
#include "core/quorvel/persist/load_check.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

// A file's bytes as read, in anonymous pages asked for as huge pages: a large
// file is then read without a fault per small page.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (bytes_ != nullptr) ::munmap(bytes_, capacity_);
  }

  char* bytes() { return bytes_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view text() const { return {bytes_, size}; }

  // Room for `capacity` bytes, keeping those read; bad_alloc when refused.
  void reserve(std::size_t capacity) {
    void* mapped = bytes_ == nullptr
                       ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : ::mremap(bytes_, capacity_, capacity, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    ::madvise(mapped, capacity, MADV_HUGEPAGE);
    bytes_ = static_cast<char*>(mapped);
    capacity_ = capacity;
  }

  std::size_t size = 0;

 private:
  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
};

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

IoOutcome write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return last_error();
    if (written == 0) return IoErrorKind::WriteZero;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

IoOutcome write_whole_file(std::string_view path, const TextBlocks& text) {
  const auto os = os_path(path);
  if (!os) return IoErrorKind::InvalidInput;
  const int fd = ::open(os->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  // Blocks claimed for the whole text at once: the page cache then takes the
  // bytes without reserving blocks page by page. Only a hint, so a file that
  // cannot take it (a pipe, a file system without it) is written all the same.
  if (const std::size_t size = text.size(); size > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  IoOutcome outcome;
  text.each([&](std::string_view block) {
    if (!outcome) outcome = write_all(fd, block);
  });
  ::close(fd);
  return outcome;
}

// A large file's first `size` bytes read in pieces on worker threads, each
// piece at its own offset. A piece cut short (the file shrank meanwhile) leaves
// the bytes read before it; the caller then reads on from there.
IoOutcome read_in_pieces(int fd, std::size_t size, FileText& out) {
  constexpr std::size_t kPiece = std::size_t{1} << 23;
  if (size < 2 * kPiece) return std::nullopt;
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<std::size_t> got(pieces, 0);
  std::vector<IoOutcome> failed(pieces);
  loops::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    const std::size_t start = piece * kPiece;
    const std::size_t length = std::min(kPiece, size - start);
    while (got[piece] < length) {
      const ssize_t n = ::pread(fd, out.bytes() + start + got[piece], length - got[piece],
                                static_cast<off_t>(start + got[piece]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed[piece] = last_error();
      if (n <= 0) break;
      got[piece] += static_cast<std::size_t>(n);
    }
  });
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    if (failed[piece]) return failed[piece];
    out.size += got[piece];
    if (got[piece] < std::min(kPiece, size - piece * kPiece)) break;
  }
  if (::lseek(fd, static_cast<off_t>(out.size), SEEK_SET) < 0) return last_error();
  return std::nullopt;
}

// The whole file read straight into one buffer sized from the file (a size
// only a hint: the file may change while it is read, so the buffer grows).
IoOutcome read_whole_file(std::string_view path, FileText& out) {
  const auto os = os_path(path);
  if (!os) return IoErrorKind::InvalidInput;
  const int fd = ::open(os->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  IoOutcome outcome;
  try {
    struct stat info;
    std::size_t capacity = 1 << 16;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    if (regular) capacity = static_cast<std::size_t>(info.st_size) + 1;  // one more, to see the end at once
    out.reserve(capacity);
    if (regular) outcome = read_in_pieces(fd, capacity - 1, out);
    while (!outcome) {
      if (out.size == out.capacity()) out.reserve(2 * out.capacity());
      const ssize_t got = ::read(fd, out.bytes() + out.size, out.capacity() - out.size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        outcome = last_error();
        break;
      }
      if (got == 0) break;
      out.size += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    outcome = IoErrorKind::OutOfMemory;
  }
  ::close(fd);
  return outcome;
}

// UTF-8 checked in pieces on worker threads; a piece after the first starts
// past the continuation bytes at its cut, which end the piece before it.
bool valid_utf8_in_pieces(std::string_view text) {
  constexpr std::size_t kPiece = std::size_t{1} << 22;
  const std::size_t pieces = (text.size() + kPiece - 1) / kPiece;
  if (pieces <= 1) return is_valid_utf8(text);
  auto cut = [&](std::size_t piece) {
    if (piece == 0) return std::size_t{0};
    std::size_t at = std::min(piece * kPiece, text.size());
    for (int i = 0; i < 3 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) ++at;
    return at;
  };
  std::atomic<bool> valid = true;
  loops::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    if (!is_valid_utf8(text.substr(cut(piece), cut(piece + 1) - cut(piece)))) valid = false;
  });
  return valid;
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
  const std::optional<TextBlocks> text = render();
  if (!text) return Err{io_error(file_error::FileWrite{file_error_path(path), IoErrorKind::InvalidData})};
  if (const IoOutcome failed = write_whole_file(path, *text))
    return Err{io_error(file_error::FileWrite{file_error_path(path), *failed})};
  return {};
}

Result<GraphState, QuorvelError> read_state_file(std::string_view path, ParseStateText parse) {
  FileText file;
  if (const IoOutcome failed = read_whole_file(path, file))
    return Err{io_error(file_error::FileRead{file_error_path(path), *failed})};
  const std::string_view text = file.text();
  if (!valid_utf8_in_pieces(text)) return Err{io_error(file_error::FileRead{file_error_path(path), IoErrorKind::InvalidData})};
  std::optional<GraphState> state = parse(text);
  if (!state || !complete_loaded_state(*state)) return Err{io_error(file_error::CorruptedFile{file_error_path(path)})};
  return std::move(*state);
}

}  // namespace rozodudo
