#include "media/resample.h"

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "media/resample_stream.h"

namespace lyrafold {

using namespace resampling;

namespace {

// Runs f(0) … f(n−1), channel 0 on the calling thread and the others on threads of their
// own; returns the first failure.
Result<Unit> for_each_channel(std::size_t n, const std::function<Result<Unit>(std::size_t)>& f) {
    std::vector<std::optional<Result<Unit>>> results(n);
    std::vector<std::thread> threads;
    for (std::size_t c = 1; c < n; ++c) {
        try {
            threads.emplace_back([&, c] { results[c] = f(c); });
        } catch (const std::system_error&) {
            results[c] = f(c);  // no thread to be had: run it here
        }
    }
    results[0] = f(0);
    for (auto& t : threads) t.join();
    for (auto& r : results)
        if (!*r) return *r;
    return ok();
}

}  // namespace

Result<Channels> resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate) return channels;
    if (channels.empty()) {
        // Nothing to convert; unusable rates still fail with the converter's own text.
        auto created = Converter::create(from_rate, to_rate);
        if (!created) return Error{created.error()};
        return Channels{};
    }
    std::vector<std::unique_ptr<Converter>> converters;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        auto created = Converter::create(from_rate, to_rate);
        if (!created) return Error{created.error()};
        converters.push_back(std::move(*created));
    }
    const std::uint64_t wanted = wanted_frames(channels.empty() ? 0 : channels[0].size(), from_rate, to_rate);
    Channels out(channels.size());
    auto converted = for_each_channel(channels.size(), [&](std::size_t c) -> Result<Unit> {
        // Each channel is read against its own length; the rest of its last block is zeros.
        const auto& in = channels[c];
        out[c].reserve(static_cast<std::size_t>(wanted));
        std::size_t p = 0;
        for (; p + kBlock <= in.size() && converters[c]->produced() < wanted; p += kBlock) {
            auto r = converters[c]->process(in.data() + p, out[c], static_cast<std::size_t>(wanted));
            if (!r) return r;
        }
        const std::size_t rest = p < in.size() ? in.size() - p : 0;
        return converters[c]->finish(std::span<const float>(in.data() + p, rest), out[c], wanted);
    });
    if (!converted) return Error{converted.error()};
    return out;
}

}  // namespace lyrafold
