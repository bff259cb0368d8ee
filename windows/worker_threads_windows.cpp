/*
 * Runs work on Windows threads and guards shared state with an exclusive lock. Locks and threads
 * are malloc'd objects, so a failed allocation or start comes back as null. A thread's object
 * holds both its handle and the arguments the thread reads, so it must outlive the thread: the
 * join waits first, then closes and frees, and must happen exactly once.
 */
#include "system/worker_threads.h"

#include <cstdint>
#include <cstdlib>

#include <process.h>

#include "windows/windows_prelude.h"

namespace wavedemote {

struct WorkerLock {
    SRWLOCK lock;
};

WorkerLock* make_worker_lock() noexcept {
    auto* lock = static_cast<WorkerLock*>(std::malloc(sizeof(WorkerLock)));
    if (lock != nullptr) {
        // malloc leaves the bytes unset, so the lock is initialised before anyone can take it.
        InitializeSRWLock(&lock->lock);
    }
    return lock;
}

void free_worker_lock(WorkerLock* lock) noexcept { std::free(lock); }
void hold_worker_lock(WorkerLock* lock) noexcept { AcquireSRWLockExclusive(&lock->lock); }
void release_worker_lock(WorkerLock* lock) noexcept { ReleaseSRWLockExclusive(&lock->lock); }

namespace {

struct Start {
    void (*work)(void*);
    void* context;
};

unsigned __stdcall start_worker(void* given) {
    const Start* start = static_cast<const Start*>(given);
    start->work(start->context);
    return 0;
}

}  // namespace

struct WorkerThread {
    HANDLE thread;
    Start start;
};

WorkerThread* start_worker_thread(void (*work)(void* context), void* context) noexcept {
    auto* started = static_cast<WorkerThread*>(std::malloc(sizeof(WorkerThread)));
    if (started == nullptr) {
        return nullptr;
    }
    // Filled in before the thread exists, since it may read these fields at once.
    started->start = Start{work, context};
    // Through the C runtime, which the work uses; the default stack: the
    // large buffers are allocated, not on it.
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, start_worker, &started->start, 0, nullptr);
    // _beginthreadex reports failure as 0, not -1 as _beginthread does.
    if (thread == 0) {
        std::free(started);
        return nullptr;
    }
    started->thread = reinterpret_cast<HANDLE>(thread);
    return started;
}

void join_worker_thread(WorkerThread* thread) noexcept {
    WaitForSingleObject(thread->thread, INFINITE);
    CloseHandle(thread->thread);
    std::free(thread);
}

}  // namespace wavedemote
