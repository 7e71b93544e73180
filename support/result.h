#pragma once
// Errors are values: a function that can fail returns a Result<T> (or a bare Error).
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace mivo::support {

// The content of an error. Packages derive their own kinds (a positioned compile error,
// a run-time error) and wrap others through Unwrap, so callers can look through.
class ErrorInfo {
public:
    virtual ~ErrorInfo() = default;
    virtual std::string Message() const = 0;
    virtual const ErrorInfo* Unwrap() const { return nullptr; }
};

// A shared, immutable error; empty means "no error".
class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

    explicit operator bool() const { return info_ != nullptr; }
    std::string Message() const { return info_ ? info_->Message() : std::string(); }
    const ErrorInfo* get() const { return info_.get(); }

    // The first error of kind E in the wrap chain, or null.
    template <class E>
    const E* As() const {
        for (const ErrorInfo* e = info_.get(); e; e = e->Unwrap()) {
            if (auto hit = dynamic_cast<const E*>(e)) return hit;
        }
        return nullptr;
    }

private:
    std::shared_ptr<const ErrorInfo> info_;
};

// A plain error that is only its message.
Error NewError(std::string message);

// Adds context in front of another error's message, keeping it reachable through As.
Error Wrap(std::string prefix, Error inner);

template <class E, class... A>
Error MakeError(A&&... args) {
    return Error(std::make_shared<const E>(std::forward<A>(args)...));
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) { assert(error_); }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() { return *value_; }

private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace mivo::support
