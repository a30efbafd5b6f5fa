// The shell's asynchronous worker pool: a fixed number of threads, tasks queued beyond them
// and run in order of arrival. Tasks still queued when the pool goes are dropped; running
// ones finish on their own (their threads are not waited for, so exit is never held up by a
// download).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lyrafold {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        std::size_t idle = 0, started = 0;
        bool closed = false;
    };
    static void work(std::shared_ptr<Shared> shared);

    std::size_t limit_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace lyrafold
