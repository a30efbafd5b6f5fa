// Progress of a job: the DSP steps report a fraction from 0 to 1, often and cheaply; the job's
// process passes it as whole percents through a pipe to the supervisor, which reports it to the
// service (and so keeps the job's lease).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace lyrafold::worker {

using Progress = std::function<void(double fraction)>;

// The part [from, to] of a parent's progress, for one step of several.
inline Progress sub_progress(const Progress& parent, double from, double to) {
    return [parent, from, to](double f) {
        if (parent) parent(from + (to - from) * f);
    };
}

// The job process's end of the pipe. Sends the percent whenever it has grown by 5 points, and
// every `interval` regardless: that beat is what keeps the lease, so a job process that stands
// still loses its job once the lease runs out.
class ProgressPipe {
public:
    ProgressPipe(int fd, std::chrono::steady_clock::duration interval);
    ~ProgressPipe();
    ProgressPipe(const ProgressPipe&) = delete;
    ProgressPipe& operator=(const ProgressPipe&) = delete;

    // For the job's own thread; 100 % is the finish itself, so reports stop at 99.
    Progress callback();
    int percent() const { return current_; }

private:
    void loop();

    int fd_;
    std::chrono::steady_clock::duration interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<int> current_{0};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// The supervisor's end: the latest percent waiting in the pipe (none when nothing came), and
// whether the job process has closed it.
struct ProgressReading {
    std::optional<int> percent;
    bool closed = false;
};
ProgressReading read_progress(int fd);

}  // namespace lyrafold::worker
