#include "system/worker_threads.h"

#include <cstdlib>

#include <pthread.h>

namespace wavedemote {

struct WorkerLock {
    pthread_mutex_t mutex;
};

WorkerLock* make_worker_lock() noexcept {
    auto* lock = static_cast<WorkerLock*>(std::malloc(sizeof(WorkerLock)));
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

std::size_t run_worker_threads(void (*work)(void* context), void* const* contexts, std::size_t count) noexcept {
    auto* threads = static_cast<pthread_t*>(std::malloc(count * sizeof(pthread_t)));
    auto* starts = static_cast<Start*>(std::malloc(count * sizeof(Start)));
    std::size_t started = 0;
    if (threads != nullptr && starts != nullptr) {
        while (started < count) {
            starts[started] = Start{work, contexts[started]};
            if (pthread_create(&threads[started], nullptr, start_worker, &starts[started]) != 0) {
                break;
            }
            ++started;
        }
    }
    for (std::size_t i = 0; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    std::free(starts);
    std::free(threads);
    return started;
}

}  // namespace wavedemote
