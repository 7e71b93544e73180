// Byte buffers: making one from bytes and their display.
#include "vm/buffer.h"

namespace mivo::vm {

Value BufCell(std::string_view bytes) {
    BufV* b = new BufV;
    // As bytes, so the copy is one block move rather than a loop of conversions.
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    b->data.reserve(bytes.size());
    AdviseHuge(b->data.data(), bytes.size());
    b->data.assign(p, p + bytes.size());
    return Value::Adopt(&b->h);
}

std::string_view BufBytes(const Value& v) {
    const BufV* b = AsBuf(v);
    if (!b) return {};
    return {reinterpret_cast<const char*>(b->data.data()), b->data.size()};
}

void AppendBufText(std::string& out, const BufV* b) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "buffer(";
    const size_t n = b ? b->data.size() : 0;
    for (size_t k = 0; k < n; k++) {
        if (k > 0) out.push_back(' ');
        out.push_back(hex[b->data[k] >> 4]);
        out.push_back(hex[b->data[k] & 0xF]);
    }
    out.push_back(')');
}

}  // namespace mivo::vm
