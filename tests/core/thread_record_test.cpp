#include <gtest/gtest.h>

#include <thread>

#include "core/thread_record.hpp"

namespace rozodudo {
namespace {

// Notes its own destruction, as a part's end frees what it keeps.
struct Noting : ThreadPart {
  ~Noting() override { *gone = true; }
  bool* gone = nullptr;
};

// A new thread has no record until it makes one, keeps the same one, and
// loses it with its parts at its end; no other thread sees it.
TEST(ThreadRecordTest, IsTheThreadsOwnAndGoesWithItsParts) {
  ThreadRecord* here = &thread_record();
  bool gone = false;
  ThreadRecord* there = nullptr;
  std::thread thread([&] {
    EXPECT_EQ(find_thread_record(), nullptr);
    there = make_thread_record();
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(&thread_record(), there);
    EXPECT_EQ(find_thread_record(), there);
    thread_part<Noting>(there->generator).gone = &gone;
    there->running_method = "elsewhere";
  });
  thread.join();
  EXPECT_TRUE(gone);
  EXPECT_NE(there, here);
  EXPECT_EQ(find_thread_record(), here);
  EXPECT_EQ(here->running_method, nullptr);
}

}  // namespace
}  // namespace rozodudo
