// A value behind a mutex that remembers when a holder left by an exception,
// so later users can report the broken lock instead of reading half-updated state.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace lyrafold {

template <typename T>
class Guarded {
public:
    class Access {
    public:
        Access(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Access(Access&& other) noexcept
            : g_(std::exchange(other.g_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (g_ && std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
        }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Empty when a former holder failed while holding the lock.
    std::optional<Access> lock() {
        Access access(*this);
        if (broken_) return std::nullopt;
        return std::optional<Access>(std::move(access));
    }

private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

}  // namespace lyrafold
