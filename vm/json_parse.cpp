// The reader of JSON text: a recursive descent over the bytes that stops at the first failure
// and reports it with its line and byte column.
#include <string>

#include "floatfmt/floatfmt.h"
#include "support/format.h"
#include "support/utf8.h"
#include "vm/json.h"

namespace mivo::vm {

namespace {

// Takes either case and gives -1 for any other byte, which hex4 turns into a refusal.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at the front of rest, as a 16-bit value.
bool hex4(std::string_view rest, uint32_t& out) {
    if (rest.size() < 4) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
        const int d = hexDigit(rest[k]);
        if (d < 0) return false;
        // "00e9" builds 0, 0, 14 and then 14 * 16 + 9 = 233. The result reaches out only after the
        // fourth digit, so a failure leaves out untouched.
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal integer of at most 19 digits after an optional "-" that fits 64 bits.
bool smallInt(std::string_view s, int64_t& out) {
    // Needs at least one digit after the sign and nothing but digits; number() has matched that
    // form before it calls here.
    const bool neg = s[0] == '-';
    if (neg) s.remove_prefix(1);
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
    // wrap before it meets the limit.
    if (s.size() > 19) return false;
    uint64_t n = 0;
    for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
    // The negative side reaches one further: 9223372036854775808 fits only behind a minus.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (n > limit) return false;
    // The negation is done unsigned because the magnitude 2^63 has no positive int64_t; negating
    // it as a signed value would overflow.
    out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
}

// Good for one Parse call, since the position and the failure are not reset. Each reading method
// starts with pos_ on the first byte of its item and on success leaves it just past the last;
// blanks around an item are skipped by its caller. After a failure failed_ stays set, and the
// callers return at once, dropping what they had built.
class jsonParser {
  public:
    explicit jsonParser(std::string_view text) : text_(text) {}

    JsonResult Parse() {
        JsonResult r;
        ws();
        Value v = value(1);
        if (failed_) {
            r.msg = message();
            return r;
        }
        ws();
        // One value must fill the text: "1 2" stops here, at column 3.
        if (pos_ < text_.size()) {
            fail("text after the json value", pos_);
            r.msg = message();
            return r;
        }
        r.value = std::move(v);
        return r;
    }

  private:
    bool atEnd() const { return pos_ >= text_.size(); }

    void ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            pos_++;
        }
    }

    // Records the first failure only; gives an empty cell for the caller to return.
    Value fail(std::string_view msg, size_t at) {
        if (!failed_) {
            failed_ = true;
            msg_ = msg;
            at_ = at;
        }
        return Value();
    }

    std::string message() const {
        int64_t line = 1;
        size_t lineStart = 0;
        for (size_t k = 0; k < at_ && k < text_.size(); k++) {
            if (text_[k] == '\n') {
                line++;
                lineStart = k + 1;
            }
        }
        const int64_t column = static_cast<int64_t>(at_ - lineStart) + 1;
        return support::Format("cannot convert to json: %s at line %d, column %d", msg_, line,
                               column);
    }

    Value value(int level) {
        // The check also bounds the recursion through object() and array(). A thousand nested
        // arrays pass if the innermost is empty, but an element in it would be level 1001 and
        // fails.
        if (level > kJsonMaxDepth) {
            static const std::string deep =
                support::Format("nested too deep (more than %d levels)", kJsonMaxDepth);
            return fail(deep, pos_);
        }
        if (atEnd()) return fail("unexpected end of the text", pos_);
        switch (text_[pos_]) {
            case '{':
                return object(level);
            case '[':
                return array(level);
            case '"': {
                Value s;
                if (!str(s)) return Value();
                JsonV* j = NewJson(JsonString);
                j->ref = std::move(s);
                return Value::Adopt(&j->h);
            }
            // The first byte picks the only word possible; word() compares the rest.
            case 't':
                return word("true", JsonBool, 1);
            case 'f':
                return word("false", JsonBool, 0);
            case 'n':
                return word("null", JsonNull, 0);
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return number();
            default:
                return fail("unexpected character", pos_);
        }
    }

    Value word(std::string_view w, uint8_t kind, int64_t n) {
        // substr stops at the end of the text, so a cut "tru" compares unequal instead of reading
        // past it. In "truex" the word matches and the caller refuses the x.
        if (text_.substr(pos_, w.size()) != w) return fail("unexpected character", pos_);
        pos_ += w.size();
        return JsonCell(kind, n);
    }

    Value object(int level) {
        MapV* m = new MapV(true);
        JsonV* j = NewJson(JsonObject);
        j->ref = Value::Adopt(&m->h);
        // node owns the map from here on, so m stays valid while it is filled and every failing
        // return frees the partial tree.
        Value node = Value::Adopt(&j->h);
        pos_++;
        ws();
        // An empty object is accepted only here. After a comma the loop insists on another key, so
        // {"a":1,} is refused at the brace.
        if (!atEnd() && text_[pos_] == '}') {
            pos_++;
            return node;
        }
        for (;;) {
            if (atEnd() || text_[pos_] != '"') return fail("expected a key in quotes", pos_);
            Value key;
            if (!str(key)) return Value();
            ws();
            if (atEnd() || text_[pos_] != ':') return fail("expected ':'", pos_);
            pos_++;
            ws();
            Value v = value(level + 1);
            if (failed_) return Value();
            m->set(std::move(key), std::move(v));
            ws();
            if (atEnd() || (text_[pos_] != ',' && text_[pos_] != '}')) {
                return fail("expected ',' or '}'", pos_);
            }
            // The check above leaves only a comma or the closing brace, and the increment consumes
            // either one.
            if (text_[pos_++] == '}') return node;
            ws();
        }
    }

    Value array(int level) {
        List* l = new List;
        // Elements are pushed straight into vs, which readers such as nextChild use only when the
        // list is not small, so it must be widened first.
        l->widen();
        JsonV* j = NewJson(JsonArray);
        j->ref = Value::Adopt(&l->h);
        Value node = Value::Adopt(&j->h);
        pos_++;
        ws();
        if (!atEnd() && text_[pos_] == ']') {
            pos_++;
            return node;
        }
        for (;;) {
            // A bracket after a comma arrives here as a value, so [1,] fails with "unexpected
            // character".
            Value v = value(level + 1);
            if (failed_) return Value();
            l->vs.push_back(std::move(v));
            ws();
            if (atEnd() || (text_[pos_] != ',' && text_[pos_] != ']')) {
                return fail("expected ',' or ']'", pos_);
            }
            if (text_[pos_++] == ']') return node;
            ws();
        }
    }

    Value number() {
        const size_t start = pos_;
        bool integral = true;
        if (text_[pos_] == '-') pos_++;
        if (atEnd() || !isDigit(text_[pos_])) return fail("invalid number", pos_);
        // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
        // caller to refuse.
        if (text_[pos_] == '0') {
            pos_++;
        } else {
            while (!atEnd() && isDigit(text_[pos_])) pos_++;
        }
        if (!atEnd() && text_[pos_] == '.') {
            integral = false;
            pos_++;
            if (atEnd() || !isDigit(text_[pos_])) return fail("invalid number", pos_);
            while (!atEnd() && isDigit(text_[pos_])) pos_++;
        }
        if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            pos_++;
            if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) pos_++;
            if (atEnd() || !isDigit(text_[pos_])) return fail("invalid number", pos_);
            while (!atEnd() && isDigit(text_[pos_])) pos_++;
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        int64_t n = 0;
        // A fraction or exponent makes a float even when the value is whole, as in 1.0 or 1e3. An
        // integer outside 64 bits, such as 9223372036854775808, also falls through to the float
        // reader.
        if (integral && smallInt(digits, n)) return JsonCell(JsonInt, n);
        const floatfmt::ParseResult f = floatfmt::Parse(digits);
        // Reported at start, because pos_ is already past the number.
        if (!f.ok) return fail("number too large", start);
        return JsonCell(JsonFloat, FloatBits(f.value));
    }

    // Reads the string whose opening quote is at the position into out.
    bool str(Value& out) {
        pos_++;
        size_t run = pos_;  // start of the plain bytes not yet copied
        // One buffer serves every string in turn; MakeStr has taken a key's bytes before its value
        // is read.
        buf_.clear();
        for (;;) {
            if (atEnd()) {
                fail("unterminated string", pos_);
                return false;
            }
            // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
            // pass for control characters.
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') break;
            if (c < 0x20) {
                fail("control character in a string", pos_);
                return false;
            }
            if (c != '\\') {
                pos_++;
                continue;
            }
            // The plain bytes before the backslash must go in ahead of what escape() appends. For
            // ab\ncd that is "ab", then the line feed, and "cd" after the loop.
            buf_.append(text_.data() + run, pos_ - run);
            if (!escape()) return false;
            run = pos_;
        }
        if (buf_.empty()) {
            // The common case: no escapes, one copy straight from the text.
            out = MakeStr(text_.substr(run, pos_ - run));
        } else {
            buf_.append(text_.data() + run, pos_ - run);
            out = MakeStr(buf_);
        }
        pos_++;
        return true;
    }

    // Reads the escape whose backslash is at the position, appending what it stands for.
    bool escape() {
        // Kept so that a bad escape is reported at its backslash, though pos_ moves on.
        const size_t at = pos_;
        if (at + 1 >= text_.size()) {
            fail("invalid escape", at);
            return false;
        }
        const char e = text_[at + 1];
        pos_ = at + 2;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                buf_.push_back(e);
                return true;
            case 'b':
                buf_.push_back('\b');
                return true;
            case 'f':
                buf_.push_back('\f');
                return true;
            case 'n':
                buf_.push_back('\n');
                return true;
            case 'r':
                buf_.push_back('\r');
                return true;
            case 't':
                buf_.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                fail("invalid escape", at);
                return false;
        }
        uint32_t unit = 0;
        if (!hex4(text_.substr(pos_), unit)) {
            fail("invalid escape", at);
            return false;
        }
        pos_ += 4;
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Stands for a surrogate without its partner, unless the pair below is complete.
            cp = 0xFFFD;
            uint32_t low = 0;
            if (unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u" &&
                hex4(text_.substr(pos_ + 2), low) && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                pos_ += 6;
            }
        }
        support::AppendRune(buf_, cp);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    bool failed_ = false;
    std::string msg_;
    size_t at_ = 0;
    std::string buf_;  // the bytes of a string with escapes
};

}  // namespace

JsonResult JsonParse(std::string_view text) {
    return jsonParser(text).Parse();
}

}  // namespace mivo::vm
