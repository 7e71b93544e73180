#pragma once
// The frames of the protocol: a header block with Content-Length, a blank line, the body.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mivo::lsp {

// The largest body a frame may announce, and the longest header line.
constexpr int64_t kMaxBody = 64 << 20;
constexpr size_t kMaxHeaderLine = 8 << 10;
constexpr size_t kMaxHeaderLines = 64;

// ASCII letters compared without regard to case: header and member names.
bool EqualFold(std::string_view a, std::string_view b);

// Reads frames from a stream. An error (a bad header, an input cut short) ends the server.
class FrameReader {
  public:
    explicit FrameReader(std::FILE* input) : in_(input) {}
    support::Result<std::string> Next();

  private:
    // One header line without its line end; false at the end of the input.
    support::Result<bool> line(std::string& out);
    std::FILE* in_;
};

}  // namespace mivo::lsp
