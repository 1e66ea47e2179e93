// The state's file: directories, writing, reading, and the file error of each
// failure with its kind and text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/persist/state_file.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "rozodudo_state_file_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    fs::permissions(path_, fs::perms::all, fs::perm_options::add);
    fs::remove_all(path_);
  }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  std::string path_;
};

std::optional<TextBlocks> text(std::string_view t) { return TextBlocks::of(t); }
std::optional<TextBlocks> no_text() { return std::nullopt; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put_file(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::string error_of(const Result<void, QuorvelError>& r) { return r.ok() ? "(ok)" : r.error().message(); }
std::string error_of(const Result<GraphState, QuorvelError>& r) { return r.ok() ? "(ok)" : r.error().message(); }

const FileError& file_error_of(const QuorvelError& error) {
  return error.get_if<quorvel_error::Io>()->error;
}

TEST(DirectoryPart, IsThePathLessItsLastComponent) {
  const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
      {"g.ron", ""},       {"out/sub/g.ron", "out/sub"}, {"/g.ron", "/"},  {"a//b", "a"},
      {"a/b/", "a"},       {"a/./b", "a"},               {"./g.ron", "."}, {"../g.ron", ".."},
      {"/", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(directory_part(path), expected) << path;
}

TEST(WriteStateFile, CreatesMissingDirectoriesAndReplacesAnEarlierFile) {
  TempDir dir;
  const std::string path = dir / "out/sub/deeper/g.ron";
  ASSERT_EQ(error_of(write_state_file(path, [] { return text("a longer first text"); })), "(ok)");
  EXPECT_EQ(read_file(path), "a longer first text");
  ASSERT_EQ(error_of(write_state_file(path, [] { return text("x"); })), "(ok)");
  EXPECT_EQ(read_file(path), "x");
}

TEST(WriteStateFile, ABareFileNameGoesToTheCurrentDirectoryAndCreatesNone) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir / "");
  const auto written = write_state_file("g.ron", [] { return text("t"); });
  fs::current_path(before);
  ASSERT_EQ(error_of(written), "(ok)");
  EXPECT_EQ(read_file(dir / "g.ron"), "t");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / ""), fs::directory_iterator()), 1);
}

// The directory part is reported, not the file path; no file is written.
TEST(WriteStateFile, AFileWhereADirectoryIsExpectedFailsTheDirectoryCreation) {
  TempDir dir;
  put_file(dir / "out", "a file");
  const auto nested = write_state_file(dir / "out/sub/g.ron", [] { return text("t"); });
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(error_of(nested), "Failed to create directory `" + (dir / "out/sub") + "`: not a directory");
  EXPECT_TRUE(file_error_of(nested.error()).is<file_error::DirectoryCreation>());
  EXPECT_EQ(error_of(write_state_file(dir / "out/g.ron", [] { return text("t"); })),
            "Failed to create directory `" + (dir / "out") + "`: entity already exists");
  EXPECT_EQ(read_file(dir / "out"), "a file");
}

TEST(WriteStateFile, AFailedRenderingOpensNoFileAndKeepsTheDirectories) {
  TempDir dir;
  put_file(dir / "g.ron", "kept");
  EXPECT_EQ(error_of(write_state_file(dir / "g.ron", no_text)),
            "Failed to write file `" + (dir / "g.ron") + "`: invalid data");
  EXPECT_EQ(read_file(dir / "g.ron"), "kept");
  const auto fresh = write_state_file(dir / "new/g.ron", no_text);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().debug(), "Io(FileWrite { path: \"" + (dir / "new/g.ron") + "\", kind: InvalidData })");
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_FALSE(fs::exists(dir / "new/g.ron"));
}

TEST(WriteStateFile, OperatingSystemFailuresKeepTheirKind) {
  TempDir dir;
  fs::create_directory(dir / "taken");
  EXPECT_EQ(error_of(write_state_file(dir / "taken", [] { return text("t"); })),
            "Failed to write file `" + (dir / "taken") + "`: is a directory");
  const std::string with_nul = dir / std::string("a\0b.ron", 7);
  EXPECT_EQ(file_error_of(write_state_file(with_nul, [] { return text("t"); }).error()).debug(),
            "FileWrite { path: \"" + (dir / "a\\0b.ron") + "\", kind: InvalidInput }");
}

// Run in a child process, as an unprivileged user when the tests run as root.
TEST(WriteStateFile, ADirectoryWithoutWritePermissionIsPermissionDenied) {
  TempDir dir;
  fs::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  const std::string path = dir / "locked/g.ron";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    const std::string message = error_of(write_state_file(path, [] { return text("t"); }));
    const bool sent = ::write(pipe_ends[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message, "Failed to write file `" + path + "`: permission denied");
}

// Parsing stands in for the RON reader: it sees the whole text.
std::optional<GraphState> parse_as(std::string_view expected_text, std::string_view text, GraphState state) {
  if (text != expected_text) return std::nullopt;
  return state;
}

TEST(ReadStateFile, FailuresToReadKeepTheirKind) {
  TempDir dir;
  put_file(dir / "bytes.ron", "\xC3\x28");
  fs::create_directory(dir / "folder");
  const auto parse = [](std::string_view) { return std::optional<GraphState>(make_state({})); };
  EXPECT_EQ(error_of(read_state_file(dir / "missing.ron", parse)),
            "Failed to read file `" + (dir / "missing.ron") + "`: entity not found");
  EXPECT_EQ(error_of(read_state_file(dir / "bytes.ron", parse)),
            "Failed to read file `" + (dir / "bytes.ron") + "`: invalid data");
  EXPECT_EQ(error_of(read_state_file(dir / "folder", parse)),
            "Failed to read file `" + (dir / "folder") + "`: is a directory");
}

TEST(ReadStateFile, WhatIsNotAConsistentStateIsCorrupted) {
  TempDir dir;
  put_file(dir / "g.ron", "stored text");
  const std::string corrupted = "File `" + (dir / "g.ron") + "` is corrupted";
  EXPECT_EQ(error_of(read_state_file(dir / "g.ron", [](std::string_view) { return std::optional<GraphState>(); })),
            corrupted);
  GraphState damaged = make_state({.nodes = {{"a"}, {"b"}}, .edges = {{"a", "b"}}});
  damaged.next_node_address = NodeAddress{1};
  const auto refused =
      read_state_file(dir / "g.ron", [&](std::string_view t) { return parse_as("stored text", t, damaged); });
  EXPECT_EQ(error_of(refused), corrupted);
  EXPECT_TRUE(file_error_of(refused.error()).is<file_error::CorruptedFile>());
}

TEST(ReadStateFile, AConsistentStateComesBackCompleted) {
  TempDir dir;
  put_file(dir / "g.ron", "stored text");
  GraphState stored = make_state({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}}});
  stored.node_dictionary = Dictionary{};
  stored.groups.dictionary = Dictionary{};
  auto loaded = read_state_file(dir / "g.ron", [&](std::string_view t) { return parse_as("stored text", t, stored); });
  ASSERT_EQ(error_of(loaded), "(ok)");
  EXPECT_TRUE(lookup_node(*loaded, NodeIndex("a")));
  EXPECT_TRUE(find_group(loaded->groups, "g"));
}

// Large files are read in pieces at their own offsets and written after their
// blocks are claimed: every byte comes back in place, whatever the size.
TEST(ReadStateFile, LargeFilesComeBackWholeAndInOrder) {
  TempDir dir;
  for (const std::size_t size : {(std::size_t{16} << 20) - 1, std::size_t{16} << 20, (std::size_t{41} << 20) + 7}) {
    std::string content(size, ' ');
    for (std::size_t i = 0; i < size; i += 8) {
      char number[9];
      std::snprintf(number, sizeof number, "%08zx", i / 8 % 0xFFFFFFF);
      content.replace(i, std::min<std::size_t>(8, size - i), number, std::min<std::size_t>(8, size - i));
    }
    ASSERT_EQ(error_of(write_state_file(dir / "big.ron", [&] { return text(content); })), "(ok)");
    ASSERT_EQ(fs::file_size(dir / "big.ron"), size);
    bool same = false;
    const auto read = read_state_file(dir / "big.ron", [&](std::string_view t) {
      same = t == content;
      return std::optional<GraphState>();
    });
    EXPECT_TRUE(same) << size;
    EXPECT_TRUE(file_error_of(read.error()).is<file_error::CorruptedFile>());
  }
}

TEST(ReadStateFile, InvalidBytesOfThePathShowAsReplacementCharacters) {
  TempDir dir;
  const auto failed =
      read_state_file(dir / "bad\xFF.ron", [](std::string_view) { return std::optional<GraphState>(); });
  ASSERT_FALSE(failed.ok());
  const std::string shown = dir / "bad\xEF\xBF\xBD.ron";
  EXPECT_EQ(failed.error().message(), "Failed to read file `" + shown + "`: entity not found");
  EXPECT_EQ(failed.error().debug(), "Io(FileRead { path: \"" + shown + "\", kind: NotFound })");
}

}  // namespace
}  // namespace rozodudo::testing
