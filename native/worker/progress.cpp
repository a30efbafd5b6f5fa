#include "worker/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lyrafold::worker {

ProgressPipe::ProgressPipe(int fd, std::chrono::steady_clock::duration interval) : fd_(fd), interval_(interval) {
    thread_ = std::thread([this] { loop(); });
}

ProgressPipe::~ProgressPipe() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Progress ProgressPipe::callback() {
    return [this](double fraction) {
        const int percent = std::clamp(int(fraction * 100.0), 0, 99);
        if (percent <= current_) return;
        current_ = percent;
        if (percent >= sent_ + 5) wake_.notify_all();
    };
}

void ProgressPipe::loop() {
    std::unique_lock lock(mutex_);
    auto last = std::chrono::steady_clock::now();
    // The first beat goes out at once: the supervisor learns the job has started.
    bool first = true;
    while (!done_) {
        if (!first) wake_.wait_until(lock, last + interval_, [&] { return done_ || current_ >= sent_ + 5; });
        first = false;
        if (done_) break;
        const unsigned char percent = (unsigned char)current_.load();
        lock.unlock();
        // One byte is written whole; a supervisor that is gone makes this fail, which is fine:
        // the job dies with it.
        (void)!::write(fd_, &percent, 1);
        lock.lock();
        last = std::chrono::steady_clock::now();
        sent_ = percent;
    }
}

ProgressReading read_progress(int fd) {
    ProgressReading reading;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            reading.percent = std::min<int>(buffer[n - 1], 99);
            continue;
        }
        if (n == 0) reading.closed = true;
        if (n < 0 && errno == EINTR) continue;
        return reading;  // n < 0 with EAGAIN: nothing more for now
    }
}

}  // namespace lyrafold::worker
