#include "audio/calibrate.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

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
        lags[k] = static_cast<double>(m.lag) / 48.0;
    }
    std::sort(lags.begin(), lags.end());
    if (lags[2] - lags[0] > kMaxSpreadMs)
        return fail("Kalibrierung schwankt zu stark. Ruhiger testen oder Offset manuell einstellen.");
    return lags[1];
}

}  // namespace lyrafold
