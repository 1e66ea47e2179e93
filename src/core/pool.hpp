#pragma once
// The worker pool's threads, started under our watch.
//
// Left to itself the pool starts its threads when work first arrives, some of
// them from other worker threads, where a thread that cannot be made ends the
// process. Held closed, the pool starts none: every parallel loop runs on its
// calling thread until `open_pool` has started the workers one by one from
// the calling thread, each only when the address space has room for it.

namespace rozodudo {

// Closes the pool until `open_pool`; call before any parallel work.
void hold_pool_closed();

// Starts the workers the closed pool still lacks. A worker that cannot be made
// is not an error: the work runs on the threads there are, at least the
// calling one, and a later call tries again while nothing has failed.
void open_pool() noexcept;

}  // namespace rozodudo
