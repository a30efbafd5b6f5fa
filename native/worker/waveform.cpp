/*
 * Builds the chart editor's waveform JSON by hand: the duration in seconds, then for one or two
 * channels an array of signed bucket peaks, each printed with at most four decimals.
 */
#include "base/units.h"
#include "worker/waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lyrafold::worker {

std::string waveform_json(const Channels& audio) {
    const std::size_t length = audio.empty() ? 0 : audio[0].size();
    // Clamping means an empty input still yields one array of zeros, and only the first two
    // channels of a wider input are read.
    const std::size_t channels = std::clamp<std::size_t>(audio.size(), 1, 2);
    // One bucket per 480 samples, rounded up (48,000 samples give 100), but at least one and at
    // most kMaxPeaks, beyond which buckets widen.
    const std::size_t count = std::clamp<std::size_t>((length + 479) / 480, 1, kMaxPeaks);
    char number[32];
    std::snprintf(number, sizeof number, "%.6f", double(length) / kEngineRate);
    std::string json = std::string("{\"duration\":") + number + ",\"peaks\":[";
    for (std::size_t c = 0; c < channels; ++c) {
        json += c ? ",[" : "[";
        for (std::size_t i = 0; i < count; ++i) {
            // Buckets split the length evenly; the min with length below keeps an empty take from
            // reading any sample.
            const std::size_t from = length * i / count, to = std::max(from + 1, length * (i + 1) / count);
            float peak = 0.0f;
            if (c < audio.size()) {
                for (std::size_t s = from; s < std::min(to, length); ++s) {
                    const float x = audio[c][s];
                    // Non-finite samples are skipped; the kept peak retains its sign.
                    if (std::isfinite(x) && std::fabs(x) > std::fabs(peak)) peak = x;
                }
            }
            peak = std::clamp(peak, -1.0f, 1.0f);
            // Four decimals are finer than a pixel; "-0" and trailing zeros are dropped.
            const long scaled = std::lround(double(peak) * 10000.0);
            if (scaled == 0) {
                std::snprintf(number, sizeof number, "0");
            } else {
                std::snprintf(number, sizeof number, "%.4f", double(scaled) / 10000.0);
                std::string_view text(number);
                while (text.back() == '0') text.remove_suffix(1);
                if (text.back() == '.') text.remove_suffix(1);
                number[text.size()] = '\0';
            }
            if (i) json += ',';
            json += number;
        }
        json += ']';
    }
    json += "]}";
    return json;
}

}  // namespace lyrafold::worker
