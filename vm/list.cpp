// Lists: the byte form that a list keeps while every element fits in a byte, and the element
// operations the instructions and the services build on. Positions are checked by the callers.
#include <algorithm>
#include <utility>

#include "vm/value.h"

namespace mivo::vm {

// The first cells of a list: most lists a program builds element by element stay short, and
// growing one from nothing through 1, 2 and 4 cells costs three allocations and two copies.
constexpr size_t kFirstCells = 4;

void List::widen() {
    if (!small) return;
    vs.reserve(std::max(raw.capacity(), kFirstCells));
    for (uint8_t b : raw) vs.emplace_back(static_cast<int64_t>(b));
    raw = std::vector<uint8_t>();
    small = false;
}

void List::add(Value v) {
    if (small) {
        if (fits(v)) {
            raw.push_back(static_cast<uint8_t>(v.i));
            return;
        }
        widen();
    } else if (vs.capacity() == 0) {
        vs.reserve(kFirstCells);
    }
    vs.push_back(std::move(v));
}

void List::put(size_t n, Value v) {
    if (small) {
        if (fits(v)) {
            raw[n] = static_cast<uint8_t>(v.i);
            return;
        }
        widen();
    }
    vs[n] = std::move(v);
}

void List::cut(size_t n) {
    if (small) {
        raw.erase(raw.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        vs.erase(vs.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

List* List::part(size_t a, size_t b) const {
    List* l = new List;
    if (small) {
        l->raw.assign(raw.begin() + static_cast<std::ptrdiff_t>(a),
                      raw.begin() + static_cast<std::ptrdiff_t>(b));
    } else {
        l->small = false;
        l->vs.assign(vs.begin() + static_cast<std::ptrdiff_t>(a),
                     vs.begin() + static_cast<std::ptrdiff_t>(b));
    }
    return l;
}

List* List::copy() const {
    return part(0, size());
}

void List::swap(size_t a, size_t b) {
    if (small) {
        std::swap(raw[a], raw[b]);
    } else {
        std::swap(vs[a], vs[b]);
    }
}

const std::vector<Value>& List::values(std::vector<Value>& scratch) const {
    if (!small) return vs;
    scratch.clear();
    scratch.reserve(raw.size());
    for (uint8_t b : raw) scratch.emplace_back(static_cast<int64_t>(b));
    return scratch;
}

const std::vector<uint8_t>& List::bytes(std::vector<uint8_t>& scratch) const {
    if (small) return raw;
    scratch.clear();
    scratch.reserve(vs.size());
    for (const Value& v : vs) scratch.push_back(static_cast<uint8_t>(v.i));
    return scratch;
}

std::vector<std::string_view> List::listStrs() const {
    std::vector<std::string_view> out;
    if (small) {
        out.resize(raw.size());
        return out;
    }
    out.reserve(vs.size());
    for (const Value& v : vs) out.push_back(v.s());
    return out;
}

}  // namespace mivo::vm
