#pragma once
// Faults of the compiler itself: a question asked of a type of the wrong kind, a table index
// out of range. They end the compilation at once; the compiler's driver turns one into the
// error "ir: " plus its text when earlier errors may have caused it, and lets it end the
// command otherwise.
#include <exception>
#include <string>
#include <utility>

#include "support/format.h"

namespace mivo::ir {

class InternalError : public std::exception {
  public:
    explicit InternalError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

template <class... A>
[[noreturn]] void Faultf(std::string_view format, const A&... args) {
    throw InternalError(support::Format(format, args...));
}

}  // namespace mivo::ir
