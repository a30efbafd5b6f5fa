#include "audio/calibrate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/units.h"

namespace lyrafold {

namespace {

constexpr std::size_t kMaxLag = 24'000;
constexpr std::size_t kShortest = 192'000;
constexpr double kThreshold = 0.05;
constexpr double kMaxSpreadMs = 10.0;

// r(d) exactly as the procedure writes it, in 64-bit floats and this order of operations.
double correlation(std::span<const float> a, std::size_t p, std::size_t d) {
    double r = 0;
    for (std::size_t j = 0; j < kClickLength; ++j)
        r += static_cast<double>(a[p + d + j]) * (1.0 - static_cast<double>(j) / 240.0) *
             std::sin(0.72 * static_cast<double>(j)) * 0.5;
    return std::isnan(r) ? 0.0 : r;  // a sample that is not a number never makes a match
}

// Approximate |r(d)| for every lag in single precision, lag-parallel so it vectorises.
__attribute__((target_clones("avx2", "default"))) void correlate_all(const float* __restrict a,
                                                                       const float* __restrict w,
                                                                       float* __restrict r) {
    for (std::size_t d = 0; d < kMaxLag; ++d) r[d] = 0.0f;
    for (std::size_t j = 0; j < kClickLength; ++j) {
        const float wj = w[j];
        const float* src = a + j;
        for (std::size_t d = 0; d < kMaxLag; ++d) r[d] += wj * src[d];
    }
}

// r(d) and its quadrature partner (the click's cosine in place of its sine), in 64-bit floats.
struct Quadrature {
    double r = 0, q = 0;
};
Quadrature quadrature(std::span<const float> a, std::size_t p, std::size_t d) {
    static const auto weights = [] {
        std::array<Quadrature, kClickLength> w;
        for (std::size_t j = 0; j < kClickLength; ++j) {
            const double fade = (1.0 - static_cast<double>(j) / 240.0) * 0.5;
            w[j] = {fade * std::sin(0.72 * static_cast<double>(j)), fade * std::cos(0.72 * static_cast<double>(j))};
        }
        return w;
    }();
    Quadrature out;
    for (std::size_t j = 0; j < kClickLength; ++j) {
        const double x = static_cast<double>(a[p + d + j]);
        out.r += x * weights[j].r;
        out.q += x * weights[j].q;
    }
    return out;
}

}  // namespace

std::size_t refine_lag(std::span<const float> aligned, std::size_t p, std::size_t lag) {
    constexpr std::size_t kReach = 16;  // about two periods of the tone
    constexpr double kOmega = 0.72;
    const std::size_t first = lag > kReach ? lag - kReach : 0;
    const std::size_t last = std::min(lag + kReach, kMaxLag - 1);
    // The envelope r² + q² is smooth and peaks at the click; its largest value picks the lobe.
    std::size_t peak = lag;
    Quadrature best{};
    double best_energy = -1;
    for (std::size_t d = first; d <= last; ++d) {
        Quadrature c = quadrature(aligned, p, d);
        double energy = c.r * c.r + c.q * c.q;
        if (!std::isfinite(energy)) return lag;
        if (energy > best_energy) best_energy = energy, best = c, peak = d;
    }
    if (!(best_energy > 0)) return lag;
    // There r + iq ≈ E·exp(i·0.72·(d − t)) for a click at t, up to the sign of the recording:
    // the phase, folded into ±π/2 for either polarity, places the click to a fraction of a sample.
    double phase = std::atan2(best.q, best.r);
    if (phase > std::numbers::pi / 2) phase -= std::numbers::pi;
    if (phase <= -std::numbers::pi / 2) phase += std::numbers::pi;
    const double at = std::round(static_cast<double>(peak) - phase / kOmega);
    return static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(kMaxLag - 1)));
}

const std::array<float, kClickLength>& click() {
    static const auto table = [] {
        std::array<float, kClickLength> c{};
        for (std::size_t i = 0; i < kClickLength; ++i)
            c[i] = std::sin(0.72f * static_cast<float>(i)) * 0.5f * (1.0f - static_cast<float>(i) / 240.0f);
        return c;
    }();
    return table;
}

ClickMatch find_click_by_loop(std::span<const float> aligned, std::size_t p) {
    ClickMatch best;
    for (std::size_t d = 0; d < kMaxLag; ++d) {
        double m = std::fabs(correlation(aligned, p, d));
        if (m > best.magnitude || d == 0) best = {d, m};
    }
    return best;
}

ClickMatch find_click(std::span<const float> aligned, std::size_t p) {
    // A fast single-precision pass finds every lag that can be the best one; only those are
    // computed exactly. The single-precision error is bounded by the sum of |terms| times a
    // few units of float rounding per term, which `margin` covers with room to spare.
    static thread_local std::vector<float> r(kMaxLag);
    std::array<float, kClickLength> w;
    double weight_sum = 0;
    for (std::size_t j = 0; j < kClickLength; ++j) {
        double wj = (1.0 - static_cast<double>(j) / 240.0) * std::sin(0.72 * static_cast<double>(j)) * 0.5;
        w[j] = static_cast<float>(wj);
        weight_sum += std::fabs(wj);
    }
    const float* a = aligned.data() + p;
    correlate_all(a, w.data(), r.data());

    float peak_abs = 0;
    bool finite = true;
    for (std::size_t i = 0; i < kMaxLag + kClickLength - 1; ++i) {
        finite = finite && std::isfinite(a[i]);
        peak_abs = std::max(peak_abs, std::fabs(a[i]));
    }
    if (!finite) return find_click_by_loop(aligned, p);
    // Twice the worst-case error of 240 single-precision multiply-adds.
    double margin = 2.0 * (241 * 1.2e-7) * weight_sum * static_cast<double>(peak_abs) + 1e-30;

    float approx_max = 0;
    for (std::size_t d = 0; d < kMaxLag; ++d) approx_max = std::max(approx_max, std::fabs(r[d]));
    ClickMatch best;
    bool found = false;
    for (std::size_t d = 0; d < kMaxLag; ++d) {
        if (static_cast<double>(std::fabs(r[d])) < static_cast<double>(approx_max) - margin) continue;
        double m = std::fabs(correlation(aligned, p, d));
        if (!found || m > best.magnitude) best = {d, m};
        found = true;
    }
    return best;
}

Result<double> calibrate(std::span<const float> aligned) {
    if (aligned.size() < kShortest) return fail("Kalibrieraufnahme ist zu kurz.");
    std::array<double, 3> lags{};
    for (std::size_t k = 0; k < kClickPositions.size(); ++k) {
        ClickMatch m = find_click(aligned, kClickPositions[k]);
        if (m.magnitude < kThreshold)
            return fail("Klick nicht erkannt. Einen Kopfhörer direkt ans Mikrofon halten und erneut kalibrieren.");
        lags[k] = to_millis(SampleTime{static_cast<double>(refine_lag(aligned, kClickPositions[k], m.lag))}).value;
    }
    std::sort(lags.begin(), lags.end());
    if (lags[2] - lags[0] > kMaxSpreadMs)
        return fail("Kalibrierung schwankt zu stark. Ruhiger testen oder Offset manuell einstellen.");
    return lags[1];
}

}  // namespace lyrafold
