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

struct WorkerThread;

// Starts work(context) on a thread of its own; nullptr where none can be
// started.
[[nodiscard]] WorkerThread* start_worker_thread(void (*work)(void* context), void* context) noexcept;
// Waits until the thread's work has ended, and frees it.
void join_worker_thread(WorkerThread* thread) noexcept;

}  // namespace wavedemote
