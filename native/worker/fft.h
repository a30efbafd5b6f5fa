// A real-input FFT of one fixed size (FFTW, single precision). Plans are made once per
// object; FFTW's planner is not thread-safe, so creation and destruction share one lock.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace lyrafold::worker {

class Fft {
public:
    explicit Fft(std::size_t size);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // size() real samples in, bins() complex values out.
    void forward(const float* in, std::complex<float>* out);
    // bins() complex values in, size() real samples out, scaled by size() (not normalised).
    void inverse(const std::complex<float>* in, float* out);

private:
    std::size_t n_;
    float* time_;
    void* spectrum_;
    void* forward_plan_;
    void* inverse_plan_;
};

// The periodic Hann window of a given size.
std::vector<float> hann(std::size_t size);

}  // namespace lyrafold::worker
