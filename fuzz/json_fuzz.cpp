// JsonParse on any bytes: it must end in a tree or one positioned message, and what it reads
// must write a text that reads back to the same tree, in both forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vm/json.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "json_fuzz: %s\n", what);
        std::abort();
    }
}

// The message names a line and a byte column that lie inside the text or just past its end.
void checkMessage(const std::string& msg, std::string_view text) {
    static constexpr std::string_view head = "cannot convert to json: ";
    check(msg.compare(0, head.size(), head) == 0, "message without its head");
    long line = 0;
    long col = 0;
    const size_t at = msg.rfind(" at line ");
    check(at != std::string::npos, "message without a position");
    check(std::sscanf(msg.c_str() + at, " at line %ld, column %ld", &line, &col) == 2,
          "unreadable position");
    long lines = 1;
    size_t lineStart = 0;
    for (size_t k = 0; k < text.size(); k++) {
        if (text[k] == '\n') {
            lines++;
            lineStart = k + 1;
        }
    }
    check(line >= 1 && line <= lines, "line out of range");
    check(col >= 1, "column before the start");
    if (line == lines) {
        check(static_cast<size_t>(col) <= text.size() - lineStart + 1, "column past the end");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mivo::vm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonResult r = JsonParse(text);
    if (!r.msg.empty()) {
        check(r.value.p == nullptr, "a tree beside a message");
        checkMessage(r.msg, text);
        return 0;
    }
    check(r.value.p != nullptr, "no tree and no message");
    const std::string compact = JsonText(AsJson(r.value), false);
    const std::string pretty = JsonText(AsJson(r.value), true);
    for (const std::string& form : {compact, pretty}) {
        JsonResult again = JsonParse(form);
        check(again.msg.empty(), "written text does not read back");
        check(JsonText(AsJson(again.value), false) == compact, "round trip changed the tree");
    }
    JsonResult copy = JsonCopy(AsJson(r.value), 1);
    check(copy.msg.empty(), "a tree that was read does not copy");
    check(JsonText(AsJson(copy.value), false) == compact, "the copy differs");
    return 0;
}
