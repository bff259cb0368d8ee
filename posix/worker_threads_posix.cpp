/*
 * Wraps POSIX mutexes and threads in malloc'd blocks that callers hold by pointer, with nullptr
 * returned when the memory or the system call fails. A new thread reads its work and context out
 * of its own WorkerThread block, so that block must outlive the thread. Joining waits for the
 * thread first and frees the block after.
 */
#include "system/worker_threads.h"

#include <cstdlib>

#include <pthread.h>

namespace wavedemote {

struct WorkerLock {
    pthread_mutex_t mutex;
};

WorkerLock* make_worker_lock() noexcept {
    auto* lock = static_cast<WorkerLock*>(std::malloc(sizeof(WorkerLock)));
    // A mutex that failed to initialise must not be destroyed, so only its memory is given back.
    if (lock != nullptr && pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        std::free(lock);
        return nullptr;
    }
    return lock;
}

void free_worker_lock(WorkerLock* lock) noexcept {
    if (lock != nullptr) {
        pthread_mutex_destroy(&lock->mutex);
        std::free(lock);
    }
}

void hold_worker_lock(WorkerLock* lock) noexcept { pthread_mutex_lock(&lock->mutex); }
void release_worker_lock(WorkerLock* lock) noexcept { pthread_mutex_unlock(&lock->mutex); }

namespace {

struct Start {
    void (*work)(void*);
    void* context;
};

extern "C" void* start_worker(void* given) {
    const Start* start = static_cast<const Start*>(given);
    start->work(start->context);
    return nullptr;
}

}  // namespace

struct WorkerThread {
    pthread_t thread;
    Start start;
};

WorkerThread* start_worker_thread(void (*work)(void* context), void* context) noexcept {
    auto* started = static_cast<WorkerThread*>(std::malloc(sizeof(WorkerThread)));
    if (started == nullptr) {
        return nullptr;
    }
    // Filled in before pthread_create, because the new thread may read it before that call
    // returns.
    started->start = Start{work, context};
    if (pthread_create(&started->thread, nullptr, start_worker, &started->start) != 0) {
        std::free(started);
        return nullptr;
    }
    return started;
}

void join_worker_thread(WorkerThread* thread) noexcept {
    pthread_join(thread->thread, nullptr);
    std::free(thread);
}

}  // namespace wavedemote
