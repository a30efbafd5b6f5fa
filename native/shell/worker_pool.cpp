/*
 * Runs posted tasks on detached threads that share one queue through a reference-counted Shared
 * block, so workers outlive the pool that started them. post() appends under the mutex and either
 * starts a thread or wakes an idle one. work() takes tasks front first and runs each with the
 * mutex released. The destructor marks the block closed and empties the queue, and each worker
 * returns at its next wait.
 */
#include "shell/worker_pool.h"

#include <thread>

namespace lyrafold {

// A limit of 0 becomes 1, so the first post always starts a thread.
WorkerPool::WorkerPool(std::size_t threads) : limit_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->tasks.clear();
    }
    shared_->ready.notify_all();
}

void WorkerPool::post(std::function<void()> task) {
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->tasks.push_back(std::move(task));
        // A thread is started only when none is idle, up to the limit.
        if (shared_->idle == 0 && shared_->started < limit_) {
            ++shared_->started;
            start = true;
        }
    }
    if (start) {
        std::thread(work, shared_).detach();
    } else {
        shared_->ready.notify_one();
    }
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->ready.wait(lock, [&] { return shared->closed || !shared->tasks.empty(); });
        --shared->idle;
        if (shared->closed) return;
        auto task = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace lyrafold
