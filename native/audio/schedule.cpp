#include "audio/schedule.h"

#include <algorithm>
#include <cmath>

namespace lyrafold {

namespace {

// Positions stay far inside the 64-bit range, so sums and differences of them cannot
// overflow even when a device reports a nonsensical instant.
constexpr double kFarthest = 1e15;

std::int64_t whole_frames(double x) {
    if (std::isnan(x)) return 0;
    return static_cast<std::int64_t>(std::round(std::clamp(x, -kFarthest, kFarthest)));
}

}  // namespace

Schedule::Schedule(DeviceInstant start_at, std::uint32_t rate)
    : start_at_(start_at),
      rate_(rate),
      crossfade_(std::max<std::int64_t>(1, rate / 200)),  // 5 ms
      slip_from_(rate * 0.0005),
      jump_from_(rate * 0.005),
      step_(rate * 0.002),
      song_zero_(start_at) {}

void Schedule::reset_filters() {
    phase_count_ = phase_next_ = 0;
    offset_count_ = offset_next_ = 0;
}

std::int64_t Schedule::begin(const BufferInfo& info, std::size_t frames) {
    if (first_ || info.underflow) reset_filters();

    offset_[offset_next_] = seconds(info.now, info.callback);
    offset_next_ = (offset_next_ + 1) % kWindow;
    offset_count_ = std::min(offset_count_ + 1, kWindow);
    double offset = offset_[0];
    for (std::size_t i = 1; i < offset_count_; ++i) offset = std::min(offset, offset_[i]);

    const double due_raw = std::clamp(seconds(info.instant, start_at_) * rate_, -kFarthest, kFarthest);
    if (first_) {
        first_ = false;
        position_ = whole_frames(due_raw + offset * rate_);
        corrections_ = 0;
    }

    // The phase is fitted by a straight line over the recent buffers and read at this
    // buffer: a plain mean would trail a drifting device clock by half the window.
    const double natural = static_cast<double>(position_ - corrections_);
    const double phase = due_raw - natural;
    auto fitted_phase = [&] {
        double mx = 0, mp = 0;
        for (std::size_t i = 0; i < phase_count_; ++i) mx += at_[i] - natural, mp += phase_[i];
        mx /= static_cast<double>(phase_count_);
        mp /= static_cast<double>(phase_count_);
        double sxx = 0, sxp = 0;
        for (std::size_t i = 0; i < phase_count_; ++i) {
            double dx = at_[i] - natural - mx;
            sxx += dx * dx;
            sxp += dx * (phase_[i] - mp);
        }
        return sxx > 0 ? mp + sxp / sxx * (0.0 - mx) : mp;
    };
    if (phase_count_ > 0 && std::fabs(phase - fitted_phase()) > step_) phase_count_ = phase_next_ = 0;
    phase_[phase_next_] = phase;
    at_[phase_next_] = natural;
    phase_next_ = (phase_next_ + 1) % kWindow;
    phase_count_ = std::min(phase_count_ + 1, kWindow);

    // Where the song should be minus where it is, in frames.
    const double error = fitted_phase() + offset * rate_ - static_cast<double>(corrections_);
    std::int64_t moved = 0;
    if (fade_left_ > 0) {
        // A crossfade is still running: the next buffer measures again.
    } else if (position_ + static_cast<std::int64_t>(frames) <= 0) {
        moved = whole_frames(error);
        slipping_ = false;
        slips_left_ = 0;
    } else if (std::fabs(error) > jump_from_) {
        moved = whole_frames(error);
        fade_from_ = position_;
        fade_left_ = crossfade_;
        slipping_ = false;
        slips_left_ = 0;
    } else {
        if (std::fabs(error) > slip_from_) slipping_ = true;
        slips_left_ = slipping_ ? whole_frames(error) : 0;
        if (slips_left_ == 0) slipping_ = false;
    }
    position_ += moved;
    corrections_ += moved;
    song_zero_ = add_seconds(start_at_, (error - static_cast<double>(moved)) / rate_).value_or(start_at_);
    return position_;
}

Schedule::Frame Schedule::next() {
    Frame f{position_, 0, 1.0f};
    if (fade_left_ > 0) {
        f.from = fade_from_++;
        f.weight = static_cast<float>(crossfade_ - fade_left_ + 1) / static_cast<float>(crossfade_ + 1);
        --fade_left_;
    }
    std::int64_t step = 1;
    if (since_slip_ < kSlipEvery) ++since_slip_;
    if (since_slip_ >= kSlipEvery && slips_left_ != 0 && fade_left_ == 0) {
        step = slips_left_ > 0 ? 2 : 0;
        slips_left_ += slips_left_ > 0 ? -1 : 1;
        corrections_ += step - 1;
        since_slip_ = 0;
    }
    position_ += step;
    return f;
}

}  // namespace lyrafold
