#include "core/refusal_reserve.hpp"

#include <sys/mman.h>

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

std::atomic<std::new_handler> before{nullptr};

void hand_back() {
  if (holder.load() == std::this_thread::get_id() && room != nullptr) {
    ::munmap(room, room_size);
    room = nullptr;
    room_spent = true;
    return;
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
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  room = mapped;
  room_size = bytes;
  room_spent = false;
  holder.store(std::this_thread::get_id());
}

RefusalReserve::~RefusalReserve() {
  holder.store(std::thread::id());
  if (room != nullptr) ::munmap(room, room_size);
  room = nullptr;
}

bool RefusalReserve::spent() const noexcept { return room_spent; }

}  // namespace rozodudo
