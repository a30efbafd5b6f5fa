// The supervisor against a queue of its own: a job whose lease is lost or cancelled has its
// process killed (the job itself never checks), nothing is reported for it, and the next job
// runs; a job process that ends without reporting, and a claim that cannot be worked on, fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "worker/supervisor.h"

namespace lyrafold::worker {
namespace {

const std::string kBand = "0f8fad5b-d9cb-469f-a165-70867728950e";

nlohmann::json claim(const std::string& id, const std::string& kind = "song") {
    return {{"id", id}, {"kind", kind}, {"group_id", kBand}, {"song_id", id},
            {"input", {{"title", "t"}, {"artist", ""}, {"original_path", kBand + "/s/original.mp3"},
                       {"lyrics_path", kBand + "/s/lyrics.txt"}}}};
}

class TestQueue : public JobQueue {
public:
    std::vector<nlohmann::json> queued;
    std::set<std::string> cancelled;
    std::vector<std::pair<std::string, int>> reports;
    std::vector<std::pair<std::string, std::string>> failures;

    Result<std::optional<nlohmann::json>> claim_job(int) override {
        if (next_ < queued.size()) return std::optional<nlohmann::json>(queued[next_++]);
        request_stop();  // the queue ran dry: the test is over
        return std::optional<nlohmann::json>();
    }
    Result<Unit> report_progress(const std::string& job, int percent, const std::string&) override {
        reports.emplace_back(job, percent);
        if (cancelled.contains(job)) return fail(kJobNotRunning, "Dieser Auftrag läuft nicht.");
        return ok();
    }
    Result<Unit> fail_job(const std::string& job, const std::string& code, const std::string&,
                          const std::string&) override {
        failures.emplace_back(job, code);
        return ok();
    }

private:
    std::size_t next_ = 0;
};

TEST(Supervisor, ACancelledJobIsKilledAndTheNextOneRuns) {
    const std::string cancelled = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string next = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string broken = "aaaaaaaa-0000-4000-8000-000000000003";
    TestQueue queue;
    queue.queued = {claim(cancelled), claim(next), claim(broken, "karaoke")};
    queue.cancelled = {cancelled};

    WorkerOptions options;
    options.poll_s = 0.01;
    const int status = supervise(options, queue, [&](const Job& job, int fd) {
        if (job.id == next) return kJobUnreported;  // ends without telling the service
        // Endless work that never asks whether it should stop.
        ProgressPipe pipe(fd, std::chrono::milliseconds(20));
        const Progress progress = pipe.callback();
        for (double f = 0;; f = std::min(f + 0.001, 0.5)) {
            progress(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(status, 0);

    int reports = 0;
    for (const auto& [id, percent] : queue.reports) reports += id == cancelled;
    EXPECT_EQ(reports, 1) << "killed after the first refused report";
    // The next job ran, and like a claim that cannot be worked on, failed with its code; nothing
    // is reported for the cancelled one.
    const std::vector<std::pair<std::string, std::string>> failures = {{next, failure::kFailed},
                                                                        {broken, failure::kUnknownKind}};
    EXPECT_EQ(queue.failures, failures);
}

}  // namespace
}  // namespace lyrafold::worker
