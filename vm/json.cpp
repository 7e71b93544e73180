// JSON nodes, their text, deep copies and the json instructions.
#include "vm/json.h"

#include <vector>

#include "floatfmt/floatfmt.h"
#include "support/format.h"
#include "vm/machine.h"

namespace mivo::vm {

namespace {

// The caller must have checked that j is a json array, since ref is cast unchecked. The result may
// be null, so callers test it before asking for a size.
const List* arrayOf(const JsonV* j) {
    return reinterpret_cast<const List*>(j->ref.p);
}
// The same cast for objects, with the same rule: the kind is checked first, and the map may be
// null.
const MapV* objectOf(const JsonV* j) {
    return reinterpret_cast<const MapV*>(j->ref.p);
}

// The node of element k of an array's list; a list still in byte form holds only zero cells.
const JsonV* elemOf(const List* l, size_t k) {
    // A zero cell becomes a null node, so callers must accept null as an element and may not read
    // its fields directly.
    return l->small ? nullptr : AsJson(l->vs[k]);
}

// Two spaces for each level: depth 3 gives a line feed and six spaces.
void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(2 * static_cast<size_t>(depth), ' ');
}

void writeScalar(std::string& out, const JsonV* j) {
    switch (JsonKindOf(j)) {
        case JsonBool:
            out += j->n != 0 ? "true" : "false";
            return;
        case JsonInt:
            AppendInt(out, j->n);
            return;
        case JsonFloat: {
            double d;
            // A float node keeps the bits of its double in the integer field n, so they are copied
            // back bit for bit and not converted as a number.
            std::memcpy(&d, &j->n, sizeof d);
            // nan and the infinities have no JSON text.
            if (d != d || d > 1.7976931348623157e308 || d < -1.7976931348623157e308) {
                out += "null";
                return;
            }
            char buf[floatfmt::kMaxText];
            out.append(buf, floatfmt::FormatTo(d, buf));
            return;
        }
        case JsonString:
            WriteJsonString(out, j->ref.s());
            return;
        default:
            // Arrays and objects never get here, because WriteJson handles them before it calls
            // this.
            out += "null";
            return;
    }
}

}  // namespace

const std::string& JsonNestingMessage() {
    static const std::string msg =
        support::Format("json nested too deep (more than %d levels)", kJsonMaxDepth);
    return msg;
}

// The node comes back as a bare pointer with ref left empty; the callers here hand it to
// Value::Adopt at once, which takes over the ownership.
JsonV* NewJson(uint8_t kind, int64_t n) {
    JsonV* j = new JsonV;
    j->kind = kind;
    j->n = n;
    return j;
}

std::string_view JsonKindName(int kind) {
    switch (kind) {
        case JsonNull:
            return "null";
        case JsonBool:
            return "bool";
        case JsonInt:
        // Integers and floats are separate kinds inside but share one name in messages.
        case JsonFloat:
            return "number";
        case JsonString:
            return "string";
        case JsonArray:
            return "array";
        case JsonObject:
            return "object";
        default:
            return "";
    }
}

// Copies unescaped stretches whole and stops only at bytes that need an escape. For a"b the quote
// at k = 1 appends a, sets run to 2 and writes the escaped quote; the append after the loop adds
// b. Bytes from 0x80 up pass through as they are.
void WriteJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t k = 0; k < text.size(); k++) {
        // Without the unsigned type, bytes from 0x80 up could be negative and would be taken for
        // control characters.
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, k - run);
        run = k + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 0x08:
                out.push_back('b');
                break;
            case 0x09:
                out.push_back('t');
                break;
            case 0x0A:
                out.push_back('n');
                break;
            case 0x0C:
                out.push_back('f');
                break;
            case 0x0D:
                out.push_back('r');
                break;
            default:
                out += "u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

// Appends to out without clearing it. Each round writes one scalar, empty container or opening
// bracket, then looks for the next node among the open containers.
void WriteJson(std::string& out, const JsonV* node, bool pretty, int depth) {
    // The containers being written, innermost last, each with the position of its next
    // member; a program can build trees deeper than any C++ stack would take.
    struct Open {
        const JsonV* node;
        // For an object this counts slots of entries, removed ones included, so it can't tell
        // whether a member was written; hence any.
        size_t next;
        bool any;  // a member has been written
    };
    std::vector<Open> open;
    const JsonV* j = node;
    for (;;) {
        const uint8_t kind = JsonKindOf(j);
        if (kind == JsonArray) {
            const List* l = arrayOf(j);
            if (!l || l->size() == 0) {
                out += "[]";
            } else {
                out.push_back('[');
                open.push_back({j, 0, false});
            }
        } else if (kind == JsonObject) {
            const MapV* m = objectOf(j);
            // Tests live and not the size of entries, because removed entries keep their slots. A
            // map with only removed ones is written as {}.
            if (!m || m->live == 0) {
                out += "{}";
            } else {
                out.push_back('{');
                open.push_back({j, 0, false});
            }
        } else {
            writeScalar(out, j);
        }
        // The next node to write, closing the containers that have none left.
        j = nullptr;
        // Kept apart from j, because a null j is also a valid element to write and must not end
        // the loop.
        bool found = false;
        while (!open.empty() && !found) {
            Open& top = open.back();
            // The indent level of the members of top; its closing bracket goes one level less.
            // With depth 0 and two containers open, members get 4 spaces and the bracket 2.
            const int inner = depth + static_cast<int>(open.size());
            if (top.node->kind == JsonArray) {
                const List* l = arrayOf(top.node);
                if (top.next < l->size()) {
                    if (top.any) out.push_back(',');
                    top.any = true;
                    if (pretty) newline(out, inner);
                    // next moves on before the element is written, so that once a nested container
                    // closes, its parent resumes at the following element.
                    j = elemOf(l, top.next++);
                    found = true;
                    continue;
                }
                if (pretty) newline(out, inner - 1);
                out.push_back(']');
            } else {
                const MapV* m = objectOf(top.node);
                while (top.next < m->entries.size() && m->entries[top.next].removed()) top.next++;
                if (top.next < m->entries.size()) {
                    const Entry& e = m->entries[top.next++];
                    if (top.any) out.push_back(',');
                    top.any = true;
                    if (pretty) newline(out, inner);
                    WriteJsonString(out, e.key.s());
                    out.push_back(':');
                    if (pretty) out.push_back(' ');
                    j = AsJson(e.val);
                    found = true;
                    continue;
                }
                if (pretty) newline(out, inner - 1);
                out.push_back('}');
            }
            open.pop_back();
        }
        if (!found) return;
    }
}

std::string JsonText(const JsonV* node, bool pretty) {
    std::string out;
    WriteJson(out, node, pretty, 0);
    return out;
}

// Recurses once per nesting level, so the level limit also bounds the C++ stack. The first call
// passes level 1; a node deeper than kJsonMaxDepth, even a scalar, ends the whole copy with a
// message.
JsonResult JsonCopy(const JsonV* node, int level) {
    JsonResult r;
    if (level > kJsonMaxDepth) {
        r.msg = JsonNestingMessage();
        return r;
    }
    const uint8_t kind = JsonKindOf(node);
    JsonV* c = NewJson(kind, node ? node->n : 0);
    // Adopted before the children are copied, so r already owns the node when a nested copy fails.
    r.value = Value::Adopt(&c->h);
    if (kind == JsonString) {
        // The new node refers to the same string; only containers are rebuilt.
        c->ref = node->ref;
    } else if (kind == JsonArray) {
        List* l = new List;
        c->ref = Value::Adopt(&l->h);
        const List* from = arrayOf(node);
        const size_t n = from ? from->size() : 0;
        if (n == 0) return r;
        // Elements go into vs, which elemOf reads only when the list is not in byte form.
        l->widen();
        l->vs.reserve(n);
        for (size_t k = 0; k < n; k++) {
            JsonResult e = JsonCopy(elemOf(from, k), level + 1);
            // Returns the child's result and not r, so the message travels up without a
            // half-filled copy.
            if (!e.msg.empty()) return e;
            l->vs.push_back(std::move(e.value));
        }
    } else if (kind == JsonObject) {
        MapV* m = new MapV(true);
        c->ref = Value::Adopt(&m->h);
        const MapV* from = objectOf(node);
        if (!from) return r;
        for (const Entry& e : from->entries) {
            // Skipped slots are not carried over, so the copy starts with live members only.
            if (e.removed()) continue;
            JsonResult v = JsonCopy(AsJson(e.val), level + 1);
            if (!v.msg.empty()) return v;
            m->set(e.key, std::move(v.value));
        }
    }
    return r;
}

JsonResult JsonStep(Run& run, const ir::Instr& in, Value operand) {
    JsonResult r;
    // Meaningful only in the cases whose operand is a json node; JSON_PARSE, for one, reads the
    // operand as a string.
    const JsonV* j = AsJson(operand);
    switch (in.Op) {
        case ir::TO_JSON:
            return ToJson(run, operand, in.B, 1);
        case ir::FROM_JSON:
            return FromJson(run, j, in.T);
        case ir::JSON_PARSE:
            return JsonParse(operand.s());
        case ir::JSON_NULL:
            r.value = JsonCell(JsonNull);
            return r;
        case ir::JSON_WRAP: {
            JsonV* w = NewJson(in.B == JsonArray ? JsonArray : JsonObject);
            r.value = Value::Adopt(&w->h);
            if (operand.p) {
                // The list or map is taken over, not copied, so the node shows later changes made
                // through other references to it.
                w->ref = std::move(operand);
            } else if (w->kind == JsonArray) {
                w->ref = Value::Adopt(&(new List)->h);
            } else {
                w->ref = Value::Adopt(&(new MapV(true))->h);
            }
            return r;
        }
        case ir::JSON_INNER:
            if (JsonKindOf(j) != in.B) {
                r.msg = "expected a json ";
                r.msg += JsonKindName(static_cast<int>(in.B));
                r.msg += ", but this is a json ";
                r.msg += JsonKindName(JsonKindOf(j));
                return r;
            }
            // Hands out the container the node itself holds; JSON_COPY is the way to get an
            // independent one.
            r.value = j->ref;
            return r;
        case ir::JSON_COPY:
            return JsonCopy(j, 1);
        case ir::JSON_LEN: {
            const uint8_t kind = JsonKindOf(j);
            if (kind == JsonArray) {
                // A missing list counts as empty, in line with the [] that WriteJson writes for
                // it.
                r.value = Value(static_cast<int64_t>(arrayOf(j) ? arrayOf(j)->size() : 0));
            } else if (kind == JsonObject) {
                r.value = Value(objectOf(j) ? objectOf(j)->live : 0);
            } else {
                r.msg = "expected a json array or object, but this is a json ";
                r.msg += JsonKindName(kind);
            }
            return r;
        }
        case ir::JSON_IS:
            r.value = Value(static_cast<int64_t>(JsonKindOf(j) == in.B));
            return r;
        case ir::JSON_KIND:
            r.value = MakeStr(JsonKindName(JsonKindOf(j)));
            return r;
        case ir::JSON_PRETTY:
            r.value = MakeStr(JsonText(j, true));
            return r;
        default:
            // Reported in fault and not in msg, which carries the errors that depend on the json
            // value itself.
            r.fault = support::Format("vm: %s is no json instruction", ir::String(in.Op));
            return r;
    }
}

}  // namespace mivo::vm
