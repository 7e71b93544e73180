// The language server over any bytes on its input: it must end cleanly, and everything it
// writes must be whole frames of JSON-RPC messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lsp/lsp.h"

namespace {

// Aborts, because the fuzzer takes a crash as the sign of a failing input.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "lsp_fuzz: %s\n", what);
        std::abort();
    }
}

// Eats one frame per pass from the front of out, so stray bytes after a body fail as a frame
// without its header. Empty output passes.
void checkFrames(std::string_view out) {
    static constexpr std::string_view head = "Content-Length: ";
    while (!out.empty()) {
        check(out.substr(0, head.size()) == head, "a frame without its header");
        out.remove_prefix(head.size());
        const size_t end = out.find("\r\n\r\n");
        check(end != std::string_view::npos, "a header without its blank line");
        // The copy gives strtoul its terminating zero. For "Content-Length: 17", the text left
        // after the head is "17", end is 2, and 6 bytes go before the body.
        const size_t length = std::strtoul(std::string(out.substr(0, end)).c_str(), nullptr, 10);
        out.remove_prefix(end + 4);
        // Must come before the final remove_prefix, which is undefined past the end of the view.
        check(length <= out.size(), "a body shorter than announced");
        // With exceptions turned off, bad JSON comes back as a discarded value. The object check
        // has to precede value(), which throws on other types.
        const auto msg = nlohmann::json::parse(out.substr(0, length), nullptr, false);
        check(!msg.is_discarded() && msg.is_object(), "a body that is no JSON object");
        check(msg.value("jsonrpc", "") == "2.0", "a message without jsonrpc 2.0");
        const bool response =
            msg.contains("id") && (msg.contains("result") || msg.contains("error"));
        const bool published = msg.value("method", "") == "textDocument/publishDiagnostics";
        check(response || published, "a message that is neither a response nor a publication");
        out.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // fmemopen may refuse a zero size, so empty input gets an empty temporary file. The stream
    // reads from input's own buffer, which must outlive it.
    std::FILE* in = size > 0 ? fmemopen(input.data(), input.size(), "r") : std::tmpfile();
    char* written = nullptr;
    size_t writtenSize = 0;
    std::FILE* out = open_memstream(&written, &writtenSize);
    check(in != nullptr && out != nullptr, "no streams");
    (void)mivo::lsp::Serve(in, out);
    std::fclose(in);
    // Closing flushes the stream and settles written and writtenSize, so it must precede the
    // check. The buffer then belongs to this function, which frees it once the view is done.
    std::fclose(out);
    checkFrames(std::string_view(written, writtenSize));
    std::free(written);
    return 0;
}
