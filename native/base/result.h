// A value or a short user-facing error text, never both. Operations return this;
// callers pass the text on unchanged. No exceptions cross thread or bridge boundaries.
// An error that callers need to tell apart also carries a stable code; code branches on the
// code, never on the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lyrafold {

struct Error {
    std::string text;
    std::string code = {};  // empty when no caller branches on this error
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(std::string code, std::string text) { return Error{std::move(text), std::move(code)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    const std::string& error_code() const { return std::get<1>(v_).code; }
    // The error itself, to pass on with its code.
    const Error& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// For operations without a result.
struct Unit {};
inline Result<Unit> ok() { return Unit{}; }

}  // namespace lyrafold
