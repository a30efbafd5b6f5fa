/*
 * Tests the pool with real threads. Two hundred sleeping tasks on four threads must all finish,
 * with at most four running at once. A pool destroyed while its single thread is blocked must drop
 * the ten tasks queued behind it.
 */
#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace lyrafold {
namespace {

TEST(WorkerPool, ManyCallsAllAnsweredOnAtMostFourThreads) {
    constexpr int kCalls = 200;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, most{0}, answered{0};
    std::promise<void> all;
    {
        WorkerPool pool(4);
        for (int i = 0; i < kCalls; ++i) {
            pool.post([&] {
                const int now = ++running;
                // Raises most to now with a compare-and-swap loop; a failed exchange reloads m,
                // and the loop ends once m is already at least now.
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                --running;
                // The 200th finished task releases the wait below, and the pool is destroyed only
                // after that, so no task is dropped here.
                if (++answered == kCalls) all.set_value();
            });
        }
        ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_EQ(answered.load(), kCalls);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_GE(threads.size(), 2u);  // calls do run side by side
    EXPECT_LE(most.load(), 4);
}

TEST(WorkerPool, QueuedTasksAreDroppedWithThePool) {
    std::atomic<int> ran{0};
    std::promise<void> release, started;
    auto gate = release.get_future().share();
    {
        WorkerPool pool(1);
        pool.post([&, gate] {
            started.set_value();
            gate.wait();
            ++ran;
        });
        for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
        // Once the first task has started, the only thread is blocked in it, so all ten later
        // tasks are still queued when the pool is destroyed.
        started.get_future().wait();
    }
    release.set_value();
    // The released first task brings the count to 1; the pause leaves time for any queued task
    // that still ran to push it higher.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace lyrafold
