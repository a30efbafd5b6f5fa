// The mix's sound presets for the voices: equaliser, compressor, chorus and reverb, small
// hand-written processors (no library of the stack offers them).
#pragma once

#include <optional>
#include <string_view>

#include "media/resample.h"

namespace lyrafold::worker {

enum class Preset {
    clean,  // gentle compression, light EQ
    warm,   // warmer EQ, small-room reverb
    party,  // chorus and a large hall
};

std::optional<Preset> preset_by_name(std::string_view name);

// Applies a preset to a stereo voice bus (48 kHz) in place.
void apply_preset(Channels& stereo, Preset preset);

// Second-order filter sections (RBJ cookbook), one state per channel.
class Biquad {
public:
    static Biquad highpass(double hz, double q);
    static Biquad peaking(double hz, double q, double gain_db);
    static Biquad low_shelf(double hz, double gain_db);
    static Biquad high_shelf(double hz, double gain_db);
    void process(std::vector<float>& samples) const;
    // Magnitude response at a frequency, for checking a design.
    double gain_at(double hz) const;

private:
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// A feed-forward compressor with a smooth level follower, linked across channels.
void compress(Channels& audio, double threshold_db, double ratio, double attack_ms, double release_ms,
              double makeup_db);

// A stereo reverb of parallel comb and serial all-pass filters; `room` 0 to 1 sets the decay.
void add_reverb(Channels& stereo, double room, double damping, double wet);

// Two modulated delay taps per channel, mixed under the dry signal.
void add_chorus(Channels& stereo, double depth_ms, double rate_hz, double wet);

}  // namespace lyrafold::worker
