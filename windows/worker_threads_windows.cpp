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

std::size_t run_worker_threads(void (*work)(void* context), void* const* contexts, std::size_t count) noexcept {
    auto* threads = static_cast<HANDLE*>(std::malloc(count * sizeof(HANDLE)));
    auto* starts = static_cast<Start*>(std::malloc(count * sizeof(Start)));
    std::size_t started = 0;
    if (threads != nullptr && starts != nullptr) {
        while (started < count) {
            starts[started] = Start{work, contexts[started]};
            // Through the C runtime, which the work uses; the default stack:
            // the large buffers are allocated, not on it.
            const std::uintptr_t thread = _beginthreadex(nullptr, 0, start_worker, &starts[started], 0, nullptr);
            if (thread == 0) {
                break;
            }
            threads[started] = reinterpret_cast<HANDLE>(thread);
            ++started;
        }
    }
    for (std::size_t i = 0; i < started; ++i) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    std::free(starts);
    std::free(threads);
    return started;
}

}  // namespace wavedemote
