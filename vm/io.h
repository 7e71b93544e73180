#pragma once
// The run's buffered output and input, and the text builder that display writes into when a
// value becomes a str.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mivo::vm {

inline constexpr size_t kBufferSize = 4096;

// A 4096-byte write buffer in front of the program's output. A write error is kept and
// reported by the next Flush; later writes are dropped. The first one is also told to the
// handler given to OnFail, which ends the run: a program writing into a pipe whose reader
// has gone would otherwise go on for ever.
class Output {
  public:
    explicit Output(std::FILE* f) : file_(f) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Write(const char* data, size_t len) {
        if (len <= kBufferSize - n_) {
            // An empty text has no address at all.
            if (len) std::memcpy(buf_ + n_, data, len);
            n_ += len;
            return;
        }
        writeSlow(data, len);
    }
    void Write(std::string_view s) { Write(s.data(), s.size()); }
    void Put(char c) {
        if (n_ == kBufferSize)
            writeSlow(&c, 1);
        else
            buf_[n_++] = c;
    }
    // Writes what is buffered to the file and flushes the file.
    support::Error Flush();
    void OnFail(std::function<void(support::Error)> failed) { failed_ = std::move(failed); }
    // The error of the first failed write, or nothing while none failed.
    support::Error Failure() const;

  private:
    void writeSlow(const char* data, size_t len);
    bool drain();
    void failed(int err);

    std::FILE* file_;
    size_t n_ = 0;
    int err_ = 0;  // the errno of the first failed write
    std::function<void(support::Error)> failed_;
    char buf_[kBufferSize];
};

// Collects display text into a string.
class TextWriter {
  public:
    void Write(const char* data, size_t len) { text.append(data, len); }
    void Write(std::string_view s) { text.append(s); }
    void Put(char c) { text.push_back(c); }

    std::string text;
};

// A 4096-byte read buffer in front of the program's input.
class Input {
  public:
    explicit Input(std::FILE* f) : file_(f) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Reads up to and including the next line feed, or to the end of the input, into line.
    // False when nothing was read because the input has ended or failed, or when stop (if
    // given) became true while the read waited for data.
    bool ReadLine(std::string& line, const std::atomic<bool>* stop = nullptr);

  private:
    bool fill(const std::atomic<bool>* stop);

    std::FILE* file_;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool done_ = false;
    char buf_[kBufferSize];
};

}  // namespace mivo::vm
