// Threads for the tree run's workers, and the locks they share. Not the
// standard library's: those would bring its runtime library into a tool
// that otherwise links the C library alone, and the cross compiler's win32
// thread model has none.
#pragma once

#include <cstddef>

namespace wavedemote {

struct WorkerLock;

// A new lock; nullptr when there is no memory for one.
[[nodiscard]] WorkerLock* make_worker_lock() noexcept;
void free_worker_lock(WorkerLock* lock) noexcept;
void hold_worker_lock(WorkerLock* lock) noexcept;
void release_worker_lock(WorkerLock* lock) noexcept;

// Runs work(contexts[i]) for each i < count on a thread of its own, and
// returns once all of them have ended: the number of threads that could be
// started, which ran the first contexts.
[[nodiscard]] std::size_t run_worker_threads(void (*work)(void* context), void* const* contexts,
                                             std::size_t count) noexcept;

}  // namespace wavedemote
