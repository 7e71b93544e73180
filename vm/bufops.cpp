// The buffer instructions: writes append at the end, reads and skips move the position, and
// every failure is error 13 with a message that names the counts involved.
#include <cstring>

#include "ir/opcodes.h"
#include "ir/subops.h"
#include "ir/types.h"
#include "support/format.h"
#include "vm/buffer.h"

namespace mivo::vm {

namespace {

BufV* asBuf(const Value& v) {
    return reinterpret_cast<BufV*>(v.p);
}

const char* bytesWord(int64_t n) {
    return n == 1 ? "byte" : "bytes";
}

// The remaining bytes compare as length - position so a count near 2^63 cannot overflow.
std::string need(const BufV* b, std::string_view verb, int64_t n) {
    // A negative count has to be caught first: it would pass the comparison below, and a caller
    // would then move the position back.
    if (n < 0) return support::Format("cannot %s %d bytes", verb, n);
    const int64_t len = static_cast<int64_t>(b->data.size());
    if (len - b->pos < n) {
        return support::Format("cannot %s %d %s at position %d: the buffer has %d", verb, n,
                               bytesWord(n), b->pos, len);
    }
    return {};
}

// Appends the low n bytes of v in the buffer's order and returns an empty string, or returns a
// message. Both checks come before the first push_back, so a failure leaves the data as it was.
std::string writeInt(BufV* b, int64_t v, int64_t n) {
    if (n < 1 || n > 8) return support::Format("an int takes 1 to 8 bytes, not %d", n);
    // Eight bytes hold any int64_t, and the shift for hi would be by 64, which is undefined.
    if (n < 8) {
        // The range joins the signed and the unsigned one: for n = 1 it is -128 to 255, and -1 and
        // 255 both write FF.
        const int64_t lo = -(int64_t(1) << (8 * n - 1)), hi = int64_t(1) << (8 * n);
        if (v < lo || v >= hi) {
            return support::Format("%d does not fit in %d %s", v, n, bytesWord(n));
        }
    }
    const uint64_t u = static_cast<uint64_t>(v);
    for (int64_t k = 0; k < n; k++) {
        // For 0x0102 in two bytes the shifts are 8, 0 in big order (01 02) and 0, 8 in little
        // order (02 01).
        const int64_t shift = 8 * (b->big ? n - 1 - k : k);
        b->data.push_back(static_cast<uint8_t>(u >> shift));
    }
    return {};
}

// bits is the float's 64-bit pattern, not a number to convert.
void writeFloat(BufV* b, int64_t bits) {
    const uint64_t u = static_cast<uint64_t>(bits);
    for (int k = 0; k < 8; k++) {
        b->data.push_back(static_cast<uint8_t>(u >> (8 * (b->big ? 7 - k : k))));
    }
}

// type decides how v is read, and types without a case of their own are taken as lists. A null
// buffer or list appends nothing.
void write(BufV* b, int64_t type, const Value& v) {
    switch (type) {
        case int64_t(ir::TypeByte):
            b->data.push_back(static_cast<uint8_t>(v.i));
            return;
        case int64_t(ir::TypeStr): {
            // As bytes, so the append is one block move rather than a loop of conversions.
            const std::string_view s = v.s();
            const auto* p = reinterpret_cast<const uint8_t*>(s.data());
            b->data.insert(b->data.end(), p, p + s.size());
            return;
        }
        case int64_t(ir::TypeFloat):
            writeFloat(b, v.i);
            return;
        case int64_t(ir::TypeBuffer): {
            const BufV* o = asBuf(v);
            if (o == nullptr) return;
            // Written into itself, the buffer doubles: copy before the append may move it.
            const std::vector<uint8_t> bytes = o->data;
            b->data.insert(b->data.end(), bytes.begin(), bytes.end());
            return;
        }
        default: {
            const List* l = reinterpret_cast<const List*>(v.p);
            if (l == nullptr) return;
            std::vector<uint8_t> scratch;
            const std::vector<uint8_t>& bytes = l->bytes(scratch);
            b->data.insert(b->data.end(), bytes.begin(), bytes.end());
        }
    }
}

Value byteList(const uint8_t* at, size_t n) {
    List* l = new List;
    l->raw.assign(at, at + n);
    return Value::Adopt(&l->h);
}

Value text(const uint8_t* at, size_t n) {
    return MakeStr({reinterpret_cast<const char*>(at), n});
}

// The read of `kind` with its argument; the message is empty on success.
std::string read(BufV* b, ir::BufReadSub kind, int64_t arg, Value& out) {
    using enum ir::BufReadSub;
    const int64_t len = static_cast<int64_t>(b->data.size());
    // Taken before the position moves, so it still marks the start of the read afterwards.
    const uint8_t* from = b->data.data() + b->pos;
    if (kind == UntilBytes || kind == UntilStr) {
        const uint8_t want = static_cast<uint8_t>(arg);
        // An empty buffer has no bytes to search (and no address to give memchr).
        const size_t left = static_cast<size_t>(len - b->pos);
        const void* hit = left == 0 ? nullptr : std::memchr(from, want, left);
        if (hit == nullptr) {
            return support::Format("no byte %d after position %d: the buffer has %d", arg, b->pos,
                                   len);
        }
        // In 61 62 00 63 from position 0, a search for 0 gives two bytes and leaves the position
        // at 3, past the 00, which is not part of the result.
        const size_t n = static_cast<const uint8_t*>(hit) - from;
        out = kind == UntilBytes ? byteList(from, n) : text(from, n);
        b->pos += static_cast<int64_t>(n) + 1;
        return {};
    }
    int64_t n = arg;
    if (kind == Byte) n = 1;
    // Cannot run short: at the end of the data n is 0 and the result is empty.
    if (kind == RestBytes || kind == RestStr) n = len - b->pos;
    if (kind == Float && n != 8 && n != 4) {
        return support::Format("a float takes 8 bytes, or 4 (a 32-bit float), not %d", n);
    }
    // u has 64 bits and the sign test below shifts by 8 * n - 1, so n has to be 1 to 8.
    if ((kind == Uint || kind == Int) && (n < 1 || n > 8)) {
        return support::Format("an int takes 1 to 8 bytes, not %d", n);
    }
    if (std::string msg = need(b, "read", n); !msg.empty()) return msg;
    b->pos += n;
    switch (kind) {
        case Byte:
            out = Value(from[0]);
            return {};
        case Bytes:
        case RestBytes:
            out = byteList(from, static_cast<size_t>(n));
            return {};
        case Str:
        case RestStr:
            out = text(from, static_cast<size_t>(n));
            return {};
        default:
            break;
    }
    uint64_t u = 0;
    for (int64_t k = 0; k < n; k++) {
        // Bytes are taken most significant first: 01 02 gives 258 in big order and 513 in little
        // order.
        const uint8_t byte = from[b->big ? k : n - 1 - k];
        u = (u << 8) | byte;
    }
    // Sign extension: one byte FE has bit 7 set and becomes -2. For n = 8 the value already fills
    // u, and a shift by 64 would be undefined.
    if (kind == Int && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);
    // A float cell carries the bits of a double, so the 4-byte form is widened; the 8-byte form
    // already is that pattern.
    if (kind == Float && n == 4) {
        float f;
        const uint32_t w = static_cast<uint32_t>(u);
        std::memcpy(&f, &w, sizeof f);
        u = static_cast<uint64_t>(FloatBits(static_cast<double>(f)));
    }
    out = Value(static_cast<int64_t>(u));
    return {};
}

}  // namespace

BufResult BufStep(int64_t op, int64_t b, Value* sp) {
    if (op == ir::BUF_NEW) {
        *sp++ = BufCell({});
        return {sp, {}};
    }
    if (op == ir::BUF_WRITE) {
        // An int write has the buffer, the value and the byte count on the stack; the others have
        // no count.
        const bool sized = b == int64_t(ir::TypeInt);
        Value* buf = sp - (sized ? 3 : 2);
        std::string msg;
        if (sized) {
            msg = writeInt(asBuf(*buf), sp[-2].i, sp[-1].i);
        } else {
            write(asBuf(*buf), b, sp[-1]);
        }
        while (sp != buf) *--sp = Value();
        return {sp, std::move(msg)};
    }
    if (op == ir::BUF_READ) {
        const bool takesArg = !ir::ReadsAlone(ir::BufReadSub(b));
        Value* buf = sp - (takesArg ? 2 : 1);
        // Kept apart from the stack because the result goes into the slot that the buffer's cell
        // occupies until the pops.
        Value out;
        std::string msg = read(asBuf(*buf), ir::BufReadSub(b), takesArg ? sp[-1].i : 0, out);
        while (sp != buf) *--sp = Value();
        if (msg.empty()) *sp++ = std::move(out);
        return {sp, std::move(msg)};
    }
    // BUF: skip takes a count; position, remaining and the length give an int.
    using enum ir::BufSub;
    Value* buf = sp - (ir::BufSub(b) == Skip ? 2 : 1);
    BufV* v = asBuf(*buf);
    std::string msg;
    Value out;
    bool gives = false;
    switch (ir::BufSub(b)) {
        case Skip:
            msg = need(v, "skip", sp[-1].i);
            // need() has bounded the count, so the position stays between 0 and the length, which
            // later reads rely on.
            if (msg.empty()) v->pos += sp[-1].i;
            break;
        case Reset:
            v->pos = 0;
            break;
        case Position:
            out = Value(v->pos);
            gives = true;
            break;
        case Remaining:
            out = Value(static_cast<int64_t>(v->data.size()) - v->pos);
            gives = true;
            break;
        case Len:
            out = Value(static_cast<int64_t>(v->data.size()));
            gives = true;
            break;
        case Big:
            // Bytes already written stay as they are; the order affects later writes and reads of
            // numbers.
            v->big = true;
            break;
        case Little:
            v->big = false;
            break;
        default:
            break;
    }
    while (sp != buf) *--sp = Value();
    if (gives) *sp++ = std::move(out);
    return {sp, std::move(msg)};
}

}  // namespace mivo::vm
