// The reserve a refused operator new gets back. A refusal calls the installed
// new-handler and tries again (as the library's operator new does); here the
// handler is called as such a refusal would.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <thread>

#include "core/refusal_reserve.hpp"

namespace rozodudo {
namespace {

constexpr std::size_t kRoom = std::size_t{1} << 20;

void refuse() { std::get_new_handler()(); }

TEST(RefusalReserve, TheHolderGetsTheRoomBackOnceThenIsRefused) {
  RefusalReserve reserve(kRoom);
  EXPECT_FALSE(reserve.spent());
  refuse();  // the retry would get through
  EXPECT_TRUE(reserve.spent());
  EXPECT_THROW(refuse(), std::bad_alloc);  // the unwinding's room given back
  EXPECT_THROW(refuse(), std::bad_alloc);
}

TEST(RefusalReserve, AnotherThreadIsRefusedAndLeavesTheRoomToTheHolder) {
  RefusalReserve reserve(kRoom);
  bool refused = false;
  std::thread([&] {
    try {
      refuse();
    } catch (const std::bad_alloc&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(reserve.spent());
}

TEST(RefusalReserve, OneThatCannotBeMappedIsRefusedAndLeavesTheTurn) {
  EXPECT_THROW(RefusalReserve(std::size_t{1} << 62), std::bad_alloc);
  // the turn was given up: the next reserve is made, on another thread too
  bool made = false;
  std::thread([&] {
    RefusalReserve reserve(kRoom);
    made = true;
  }).join();
  EXPECT_TRUE(made);
  // with none held, a refusal is one
  EXPECT_THROW(refuse(), std::bad_alloc);
}

}  // namespace
}  // namespace rozodudo
