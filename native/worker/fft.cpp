/*
 * Wraps FFTW single-precision real transforms of one size. The constructor allocates aligned time
 * and half-spectrum buffers and plans both directions on them under a shared lock. forward and
 * inverse copy caller data through those buffers, so callers' arrays need no FFTW alignment, but
 * one object cannot serve two calls at once.
 */
#include "worker/fft.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace lyrafold::worker {

namespace {
// Guards only plan creation and destruction across all Fft objects; executing a plan does not take
// it.
std::mutex planner_lock;
}

Fft::Fft(std::size_t size) : n_(size) {
    std::lock_guard lock(planner_lock);
    time_ = fftwf_alloc_real(n_);
    auto* spectrum = fftwf_alloc_complex(n_ / 2 + 1);
    spectrum_ = spectrum;
    forward_plan_ = fftwf_plan_dft_r2c_1d(int(n_), time_, spectrum, FFTW_ESTIMATE);
    inverse_plan_ = fftwf_plan_dft_c2r_1d(int(n_), spectrum, time_, FFTW_ESTIMATE);
}

Fft::~Fft() {
    std::lock_guard lock(planner_lock);
    fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
    fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
    fftwf_free(time_);
    fftwf_free(spectrum_);
}

void Fft::forward(const float* in, std::complex<float>* out) {
    std::memcpy(time_, in, n_ * sizeof(float));
    fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
    std::memcpy(static_cast<void*>(out), spectrum_, bins() * sizeof(fftwf_complex));
}

void Fft::inverse(const std::complex<float>* in, float* out) {
    // A c2r transform overwrites its input, so it works on the object's own copy.
    std::memcpy(spectrum_, static_cast<const void*>(in), bins() * sizeof(fftwf_complex));
    fftwf_execute(static_cast<fftwf_plan>(inverse_plan_));
    std::memcpy(out, time_, n_ * sizeof(float));
}

std::vector<float> hann(std::size_t size) {
    std::vector<float> w(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Divides by size, not size - 1, which makes the window periodic: for size 4 the values
        // are 0, 0.5, 1, 0.5.
        w[i] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(size)));
    }
    return w;
}

}  // namespace lyrafold::worker
