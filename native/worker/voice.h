// Cleaning and tuning one recorded take (mono, 48 kHz) before it is mixed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lyrafold::worker {

// Stationary noise (hiss, hum, room) suppressed by the speex preprocessor.
std::vector<float> denoise(std::span<const float> take);

// Pulls every voiced stretch of a take toward the song's reference pitch (10 ms hop, 0 where
// unvoiced), or toward the nearest semitone where the reference has none or lies more than
// three semitones away, by `strength` (0 untouched, 1 fully on pitch). The take's first sample
// sits at `song_start_sample` of the song. The correction changes smoothly from hop to hop,
// so segment edges do not click; a take without a voiced stretch comes back unchanged, and so
// does every stretch already within a few cents of its target (the stretcher never sees it).
std::vector<float> correct_pitch(std::span<const float> take, std::int64_t song_start_sample,
                                 std::span<const float> reference_hz, double strength);

// Cents from `from_hz` to the target for one voiced hop (the rule above, before `strength`).
double pitch_correction_cents(double from_hz, double reference_hz);

}  // namespace lyrafold::worker
