/*
 * Builds the engine's voice colouring from biquad filters, a compressor gain curve, a
 * comb-and-allpass reverb and a two-tap chorus, then chains them into presets. A preset runs in a
 * fixed order: filters, then one compressor gain curve, then effects. The curve is a separate
 * value so that preset_gain can measure it once on a filtered copy of a mix bus.
 * apply_preset_to_part and colour_centred then apply that same curve to each part, so every part
 * is ducked in step with the bus. Every filter and effect starts from silent state on each call.
 */
#include "base/units.h"
#include "worker/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace lyrafold::worker {

namespace {
// Engine sample rate, used for every hertz-to-radian and millisecond-to-sample conversion below.
constexpr double kRate = kEngineRate;
constexpr double kPi = std::numbers::pi;
}  // namespace

// Exact, case-sensitive match; any other string, including an empty one, yields nullopt.
std::optional<Preset> preset_by_name(std::string_view name) {
    if (name == "clean") return Preset::clean;
    if (name == "warm") return Preset::warm;
    if (name == "party") return Preset::party;
    return std::nullopt;
}

// All coefficients are divided by a0, so process and gain_at treat the leading feedback term as 1.
// The low-frequency gain is zero: b0 + b1 + b2 = (1+c)/2 − (1+c) + (1+c)/2 = 0.
Biquad Biquad::highpass(double hz, double q) {
    const double w = 2 * kPi * hz / kRate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    Biquad f;
    f.b0 = (1 + c) / 2 / a0;
    f.b1 = -(1 + c) / a0;
    f.b2 = (1 + c) / 2 / a0;
    f.a1 = -2 * c / a0;
    f.a2 = (1 - alpha) / a0;
    return f;
}

// A = 10^(gain_db/40) is the square root of the linear gain, so at hz the boost is A² (for
// example, +2 dB gives 1.259).
Biquad Biquad::peaking(double hz, double q, double gain_db) {
    const double A = std::pow(10.0, gain_db / 40), w = 2 * kPi * hz / kRate, alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w), a0 = 1 + alpha / A;
    Biquad f;
    f.b0 = (1 + alpha * A) / a0;
    f.b1 = -2 * c / a0;
    f.b2 = (1 - alpha * A) / a0;
    f.a1 = -2 * c / a0;
    f.a2 = (1 - alpha / A) / a0;
    return f;
}

// The square-root-of-2 factor in alpha fixes the shelf's steepness instead of taking it as a
// parameter.
Biquad Biquad::low_shelf(double hz, double gain_db) {
    const double A = std::pow(10.0, gain_db / 40), w = 2 * kPi * hz / kRate, c = std::cos(w);
    const double alpha = std::sin(w) / 2 * std::sqrt(2.0), s = 2 * std::sqrt(A) * alpha;
    const double a0 = (A + 1) + (A - 1) * c + s;
    Biquad f;
    f.b0 = A * ((A + 1) - (A - 1) * c + s) / a0;
    f.b1 = 2 * A * ((A - 1) - (A + 1) * c) / a0;
    f.b2 = A * ((A + 1) - (A - 1) * c - s) / a0;
    f.a1 = -2 * ((A - 1) + (A + 1) * c) / a0;
    f.a2 = ((A + 1) + (A - 1) * c - s) / a0;
    return f;
}

Biquad Biquad::high_shelf(double hz, double gain_db) {
    const double A = std::pow(10.0, gain_db / 40), w = 2 * kPi * hz / kRate, c = std::cos(w);
    const double alpha = std::sin(w) / 2 * std::sqrt(2.0), s = 2 * std::sqrt(A) * alpha;
    const double a0 = (A + 1) - (A - 1) * c + s;
    Biquad f;
    f.b0 = A * ((A + 1) + (A - 1) * c + s) / a0;
    f.b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
    f.b2 = A * ((A + 1) + (A - 1) * c - s) / a0;
    f.a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
    f.a2 = ((A + 1) - (A - 1) * c - s) / a0;
    return f;
}

// Filter state starts at zero on every call, so feeding one signal in chunks restarts the filter
// at each chunk boundary.
void Biquad::process(std::vector<float>& samples) const {
    double z1 = 0, z2 = 0;  // transposed direct form II
    for (float& x : samples) {
        const double in = x, y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        x = float(y);
    }
}

// Linear magnitude of the response at hz, found by evaluating the coefficient polynomials on the
// unit circle; z here plays the role of z⁻¹.
double Biquad::gain_at(double hz) const {
    const std::complex<double> z = std::polar(1.0, -2 * kPi * hz / kRate);
    return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
}

// Returns one gain per sample, sized from the first channel; every other channel must be at least
// that long. Ratio, attack_ms and release_ms must be non-zero.
GainCurve compressor_gain(const Channels& audio, double threshold_db, double ratio, double attack_ms,
                          double release_ms, double makeup_db) {
    if (audio.empty()) return {};
    // One-pole smoothing coefficients whose time constant is the given number of milliseconds
    // expressed in samples.
    const double attack = std::exp(-1.0 / (attack_ms * 0.001 * kRate));
    const double release = std::exp(-1.0 / (release_ms * 0.001 * kRate));
    const double makeup = std::pow(10.0, makeup_db / 20);
    GainCurve curve(audio[0].size());
    // Starts low so that the first loud samples are followed at the attack rate.
    double level_db = -120.0;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        double peak = 0.0;
        // Detection is linked: the loudest channel sets a single gain for all channels.
        for (const auto& ch : audio) peak = std::max(peak, double(std::fabs(ch[i])));
        // The 1e-9 floor turns silence into about −180 dB instead of −infinity.
        const double in_db = 20 * std::log10(peak + 1e-9);
        const double coeff = in_db > level_db ? attack : release;
        level_db = coeff * level_db + (1 - coeff) * in_db;
        const double over = level_db - threshold_db;
        // Example: 10 dB over the threshold with ratio 2.5 gives −10 × 0.6 = −6 dB, about 0.501,
        // before makeup.
        const double gain_db = over > 0 ? -over * (1 - 1 / ratio) : 0.0;
        curve[i] = float(std::pow(10.0, gain_db / 20) * makeup);
    }
    return curve;
}

// Only the overlap is scaled; samples past the end of the curve are left unchanged.
void apply_gain(Channels& audio, const GainCurve& gain) {
    for (auto& ch : audio) {
        for (std::size_t i = 0; i < std::min(ch.size(), gain.size()); ++i) ch[i] *= gain[i];
    }
}

void compress(Channels& audio, double threshold_db, double ratio, double attack_ms, double release_ms,
              double makeup_db) {
    // The curve is fully computed from the untouched audio before any sample is scaled.
    apply_gain(audio, compressor_gain(audio, threshold_db, ratio, attack_ms, release_ms, makeup_db));
}

void add_reverb(Channels& stereo, double room, double damping, double wet) {
    // Delay lengths of the classic Schroeder–Moorer design at 44.1 kHz, scaled to 48 kHz;
    // the right channel's are 23 samples longer for width.
    static constexpr std::array<int, 8> combs = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr std::array<int, 4> allpasses = {556, 441, 341, 225};
    // Comb feedback ranges from 0.7 to 0.98 as room goes from 0 to 1.
    const double feedback = 0.7 + 0.28 * std::clamp(room, 0.0, 1.0);
    for (std::size_t c = 0; c < stereo.size(); ++c) {
        // Every channel other than the first gets the longer lines, not just the second.
        const int spread = c == 0 ? 0 : 23;
        std::vector<std::vector<float>> comb_lines, ap_lines;
        // Lengths are rescaled from 44.1 kHz to kRate and truncated.
        for (int n : combs) comb_lines.emplace_back(std::size_t((n + spread) * kRate / 44100.0), 0.0f);
        for (int n : allpasses) ap_lines.emplace_back(std::size_t((n + spread) * kRate / 44100.0), 0.0f);
        std::vector<std::size_t> comb_at(combs.size(), 0), ap_at(allpasses.size(), 0);
        std::vector<float> lowpass(combs.size(), 0.0f);
        auto& channel = stereo[c];
        for (float& x : channel) {
            // Input to the combs is attenuated heavily; the ×3 on the wet output compensates.
            const float in = x * 0.015f;
            float sum = 0.0f;
            for (std::size_t k = 0; k < combs.size(); ++k) {
                auto& line = comb_lines[k];
                const float out = line[comb_at[k]];
                // One-pole low-pass inside each comb's feedback; higher damping darkens the tail
                // faster. A damping of 0 passes the delayed sample unchanged.
                lowpass[k] = float(out * (1 - damping) + lowpass[k] * damping);
                line[comb_at[k]] = in + float(lowpass[k] * feedback);
                if (++comb_at[k] == line.size()) comb_at[k] = 0;
                sum += out;
            }
            for (std::size_t k = 0; k < allpasses.size(); ++k) {
                auto& line = ap_lines[k];
                const float buffered = line[ap_at[k]];
                // Allpass with coefficient 0.5: it stores the input plus half the delayed value
                // and outputs the delayed value minus the input.
                line[ap_at[k]] = sum + buffered * 0.5f;
                sum = buffered - sum;
                if (++ap_at[k] == line.size()) ap_at[k] = 0;
            }
            // Dry signal stays at full level and the reverb is added on top.
            x = float(x + sum * wet * 3.0);
        }
    }
}

void add_chorus(Channels& stereo, double depth_ms, double rate_hz, double wet) {
    // Fixed 15 ms centre delay; depth is the swing in samples on either side.
    const double base = 0.015 * kRate, depth = depth_ms * 0.001 * kRate;
    // Tap delays span base to base + 2·depth, so the extra 4 samples keep every read strictly
    // behind the write position.
    const std::size_t size = std::size_t(base + 2 * depth + 4);
    // Voices and channels a quarter turn apart, so the copies never line up: voice v of
    // channel c follows sin(phase + (2v + c) π/2), that is sin, cos, −sin or −cos of one
    // phase. The phase turns by a fixed rotation, set anew from sin and cos every
    // `kAnchor` samples so that rounding cannot build up.
    constexpr std::size_t kAnchor = 4096;
    const double step = 2 * kPi * rate_hz / kRate;
    const double step_sin = std::sin(step), step_cos = std::cos(step);
    for (std::size_t c = 0; c < stereo.size(); ++c) {
        std::vector<float> line(size, 0.0f);
        std::size_t at = 0;
        double sin_phase = 0.0, cos_phase = 1.0;
        auto& channel = stereo[c];
        for (std::size_t i = 0; i < channel.size(); ++i) {
            if (i % kAnchor == 0) {
                sin_phase = std::sin(step * double(i));
                cos_phase = std::cos(step * double(i));
            }
            // Even channels use the sine and odd channels the cosine of the shared phase.
            const double lfo = c % 2 == 0 ? sin_phase : cos_phase;
            // The current sample is written first; reads never reach it because delay is at least
            // base.
            line[at] = channel[i];
            float taps = 0.0f;
            for (const double sign : {1.0, -1.0}) {
                // The two voices swing in opposite directions around base + depth.
                const double delay = base + depth * (1 + sign * lfo);
                const double pos = double(at) + double(size) - delay;
                // 0 < pos < 2·size: the wrap is one subtraction, not a division.
                std::size_t i0 = std::size_t(pos);
                if (i0 >= size) i0 -= size;
                const std::size_t i1 = i0 + 1 == size ? 0 : i0 + 1;
                // Linear interpolation, e.g. pos 289.7 blends line[289] × 0.3 with line[290] ×
                // 0.7.
                const double frac = pos - std::floor(pos);
                taps += float(line[i0] * (1 - frac) + line[i1] * frac);
            }
            // Each of the two taps enters at half the wet level.
            channel[i] = float(channel[i] + wet * 0.5 * taps);
            if (++at == size) at = 0;
            // Rotates (sin, cos) by step using the angle-addition formulas, avoiding trig calls
            // between anchors.
            const double next_sin = sin_phase * step_cos + cos_phase * step_sin;
            cos_phase = cos_phase * step_cos - sin_phase * step_sin;
            sin_phase = next_sin;
        }
    }
}

namespace {

// A preset in three stages: linear filters, the compressor, then the linear effects.
void filter_stage(Channels& stereo, Preset preset) {
    auto filter = [&](const Biquad& f) {
        for (auto& ch : stereo) f.process(ch);
    };
    // Applied to every preset before its own shaping.
    filter(Biquad::highpass(90.0, 0.707));  // rumble and handling noise
    switch (preset) {
        case Preset::clean: filter(Biquad::peaking(3000.0, 1.0, 2.0)); break;
        case Preset::warm:
            filter(Biquad::low_shelf(220.0, 2.5));
            filter(Biquad::high_shelf(6000.0, -2.5));
            break;
        case Preset::party: filter(Biquad::peaking(3500.0, 0.8, 2.5)); break;
    }
}

GainCurve compressor_stage(const Channels& filtered, Preset preset) {
    switch (preset) {
        case Preset::clean: return compressor_gain(filtered, -20.0, 2.5, 10.0, 150.0, 2.0);
        case Preset::warm: return compressor_gain(filtered, -22.0, 3.0, 15.0, 200.0, 2.5);
        case Preset::party: return compressor_gain(filtered, -22.0, 3.0, 8.0, 150.0, 2.5);
    }
    // Reached only for a value outside the enum; the empty curve makes apply_gain a no-op.
    return {};
}

void effect_stage(Channels& stereo, Preset preset) {
    switch (preset) {
        case Preset::clean: break;
        case Preset::warm: add_reverb(stereo, 0.35, 0.4, 0.18); break;
        case Preset::party:
            // Chorus runs before reverb, so the reverb tail also carries the modulation.
            add_chorus(stereo, 3.0, 0.8, 0.6);
            add_reverb(stereo, 0.9, 0.25, 0.32);
            break;
    }
}

}  // namespace

// Returns the curve it applied so callers can reuse it.
GainCurve apply_preset(Channels& stereo, Preset preset) {
    filter_stage(stereo, preset);
    GainCurve gain = compressor_stage(stereo, preset);
    apply_gain(stereo, gain);
    effect_stage(stereo, preset);
    return gain;
}

GainCurve preset_gain(const Channels& bus, Preset preset) {
    // Works on a copy, so the caller's bus is left unfiltered; the result equals the curve
    // apply_preset would compute.
    Channels filtered = bus;
    filter_stage(filtered, preset);
    return compressor_stage(filtered, preset);
}

// No detection of its own: bus_gain must be aligned sample for sample with this part.
void apply_preset_to_part(Channels& stereo, Preset preset, const GainCurve& bus_gain) {
    filter_stage(stereo, preset);
    apply_gain(stereo, bus_gain);
    effect_stage(stereo, preset);
}

Channels colour_centred(std::vector<float> mono, Preset preset, const GainCurve& bus_gain) {
    Channels stereo(1);
    stereo[0] = std::move(mono);
    filter_stage(stereo, preset);
    apply_gain(stereo, bus_gain);
    // Filtering and gain run once on mono; the duplicate then diverges only through the effects,
    // which treat channel 0 and channel 1 differently.
    stereo.push_back(stereo[0]);
    effect_stage(stereo, preset);
    return stereo;
}

}  // namespace lyrafold::worker
