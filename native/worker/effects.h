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

// The compressor's gain at each sample of a bus.
using GainCurve = std::vector<float>;

// Applies a preset to a stereo voice bus (48 kHz) in place and returns its compressor's gain.
GainCurve apply_preset(Channels& stereo, Preset preset);

// The compressor gain `apply_preset` would apply to this bus, the bus left as it is.
GainCurve preset_gain(const Channels& bus, Preset preset);

// Applies a preset with a given compressor gain in place of its own: to the bus with its own
// `preset_gain` this is `apply_preset`; to one part of the bus (a singer's voice) with the
// bus's gain, and since every other stage is linear, the parts so processed add up to the bus.
void apply_preset_to_part(Channels& stereo, Preset preset, const GainCurve& bus_gain);

// `apply_preset_to_part` for a voice in the middle, the same on both channels: the stereo
// result, with the filters run once on the mono voice. (`preset_gain` of such a bus is that
// of its one channel.)
Channels colour_centred(std::vector<float> mono, Preset preset, const GainCurve& bus_gain);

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

// A feed-forward compressor with a smooth level follower, linked across channels: the gain it
// applies per sample, and the compressor itself.
GainCurve compressor_gain(const Channels& audio, double threshold_db, double ratio, double attack_ms,
                          double release_ms, double makeup_db);
void compress(Channels& audio, double threshold_db, double ratio, double attack_ms, double release_ms,
              double makeup_db);
void apply_gain(Channels& audio, const GainCurve& gain);

// A stereo reverb of parallel comb and serial all-pass filters; `room` 0 to 1 sets the decay.
void add_reverb(Channels& stereo, double room, double damping, double wet);

// Two modulated delay taps per channel, mixed under the dry signal.
void add_chorus(Channels& stereo, double depth_ms, double rate_hz, double wet);

}  // namespace lyrafold::worker
