/*
 * Supplies the two concrete errors behind NewError and Wrap: one holds a text, the other puts a
 * prefix before an inner error. Wrapped errors can nest, and Message then builds the whole text
 * from the outside in.
 */
#include "support/result.h"

namespace mivo::support {

namespace {

class TextError : public ErrorInfo {
public:
    explicit TextError(std::string message) : message_(std::move(message)) {}
    std::string Message() const override { return message_; }

private:
    std::string message_;
};

class WrappedError : public ErrorInfo {
public:
    WrappedError(std::string prefix, Error inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    std::string Message() const override { return prefix_ + inner_.Message(); }
    // The pointer is borrowed: inner_ keeps its hold on the error.
    const ErrorInfo* Unwrap() const override { return inner_.get(); }

private:
    std::string prefix_;
    Error inner_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(std::string prefix, Error inner) {
    return MakeError<WrappedError>(std::move(prefix), std::move(inner));
}

}  // namespace mivo::support
