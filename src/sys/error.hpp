#pragma once
// Errors are values: a failure carries the exact message text that clients and the log see.
// A system call's failure carries the call, the path it acted on and its errno as well, so that
// a caller can tell one failure from another, or tell it under the name its client knows,
// from the one value it gets back.
#include <optional>
#include <string>
#include <utility>

namespace qh {

struct Error {
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, std::string call, std::string where, int err)
        : message(std::move(text)), op(std::move(call)), path(std::move(where)), code(err) {}

    std::string message;
    std::string op;    // the system call's operation as the message names it ("open", "mkdir")
    std::string path;  // the path it acted on, as the message shows it (the first, for a rename)
    int code = 0;      // its errno; 0 for a failure that is not a system call's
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
