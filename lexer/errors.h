#pragma once
// Positioned compile errors, shared by the lexer, the parser and the compiler.
#include <string>

#include "lexer/token.h"
#include "support/format.h"
#include "support/result.h"

namespace mivo::lexer {

// A positioned compile error; its text is "line:col: message".
class Error : public support::ErrorInfo {
public:
    Error(lexer::Pos pos, std::string msg) : Pos(pos), Msg(std::move(msg)) {}
    std::string Message() const override;

    lexer::Pos Pos;
    std::string Msg;
};

// An Error that lies in a file other than the main source file; its text is "file:" and the
// error's text.
class FileError : public support::ErrorInfo {
public:
    FileError(std::string file, support::Error err) : File(std::move(file)), Err(std::move(err)) {}
    std::string Message() const override;
    const support::ErrorInfo* Unwrap() const override { return Err.get(); }
    const Error* Inner() const { return Err.As<Error>(); }

    std::string File;
    support::Error Err;  // holds an Error
};

// A new positioned error; the message always goes through the formatter.
template <class... A>
support::Error Errorf(Pos pos, std::string_view format, const A&... args) {
    return support::MakeError<Error>(pos, support::Format(format, args...));
}

// The value's text with "an " or "a " in front.
std::string An(std::string_view text);
template <class T>
    requires requires(const T& t) {
        { t.String() } -> std::convertible_to<std::string>;
    }
std::string An(const T& value) {
    return An(std::string_view(value.String()));
}

}  // namespace mivo::lexer
