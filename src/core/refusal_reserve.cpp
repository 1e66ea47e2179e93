#include "core/refusal_reserve.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>
#include <type_traits>

namespace rozodudo {
namespace {

// Nothing of it runs at exit, where a call may still hold it.
std::mutex turn;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Whose reserve it is; the rest is touched by the holder's thread alone (the
// handler acts only there).
std::atomic<std::thread::id> holder{};
void* room = nullptr;
std::size_t room_size = 0;
bool room_spent = false;

// Given back at a second refusal, as the covered code unwinds: its cleanups
// may allocate (the regex engine built on Abseil logs from a walker's
// destructor, and Abseil's log message allocates its 15 KiB buffer as it is
// made), and a refusal inside a destructor ends the process.
constexpr std::size_t kUnwindingRoom = std::size_t{256} << 10;
void* unwinding_room = nullptr;

std::atomic<std::new_handler> before{nullptr};

void hand_back() {
  if (holder.load() == std::this_thread::get_id() && room != nullptr) {
    ::munmap(room, room_size);
    room = nullptr;
    room_spent = true;
    return;
  }
  if (holder.load() == std::this_thread::get_id() && unwinding_room != nullptr) {
    ::munmap(unwinding_room, kUnwindingRoom);
    unwinding_room = nullptr;
    throw std::bad_alloc();
  }
  if (const std::new_handler other = before.load()) return other();
  throw std::bad_alloc();
}

void install() {
  static const bool installed = [] {
    before.store(std::set_new_handler(&hand_back));
    return true;
  }();
  (void)installed;
}

}  // namespace

RefusalReserve::RefusalReserve(std::size_t bytes) : turn_(turn) {
  install();
  // Not counted against a heuristic commit limit (a large reserve is no
  // refusal there); counted against a strict one and a cap on the address
  // space, where refusals come from.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;  // the unwinding room starts on a page
  void* mapped = ::mmap(nullptr, bytes + kUnwindingRoom, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  room = mapped;
  room_size = bytes;
  unwinding_room = static_cast<char*>(mapped) + bytes;
  room_spent = false;
  holder.store(std::this_thread::get_id());
}

RefusalReserve::~RefusalReserve() {
  holder.store(std::thread::id());
  if (room != nullptr) ::munmap(room, room_size);
  if (unwinding_room != nullptr) ::munmap(unwinding_room, kUnwindingRoom);
  room = nullptr;
  unwinding_room = nullptr;
}

bool RefusalReserve::spent() const noexcept { return room_spent; }

}  // namespace rozodudo
