#pragma once
// Errors are values: a failure carries the exact message text that clients and the log see.
#include <optional>
#include <string>
#include <utility>

namespace qh {

struct Error {
    std::string message;
};

// The outcome of an operation that yields nothing but may fail.
using MaybeError = std::optional<Error>;

// The outcome of an operation that yields a value or fails.
template <class T>
struct Result {
    T value{};
    MaybeError err;

    static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
    static Result fail(Error e) { return Result{T{}, std::move(e)}; }
    explicit operator bool() const { return !err.has_value(); }
};

}  // namespace qh
