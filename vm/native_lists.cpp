// Native versions of the list functions that the compiler writes from templates: the same
// algorithm as the template text, so that the result is the same element for element (also
// for NaNs, which no ordering sorts consistently), only without the interpreter in between.
#include "vm/native_lists.h"

#include <bit>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::vm {

namespace {

// The template's bottom-up merge: runs of width 1, 2, 4 ... from a into b, then they swap; an
// element is taken from the right run only when it comes strictly before.
template <class T, class Before>
std::vector<T> mergeSort(std::vector<T> a, Before before) {
    const size_t n = a.size();
    std::vector<T> b(n);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n;) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(mid + width, n);
            size_t p = lo, q = mid, k = lo;
            while (p < mid && q < hi) {
                if (before(a[q], a[p])) {
                    b[k++] = std::move(a[q++]);
                } else {
                    b[k++] = std::move(a[p++]);
                }
            }
            while (p < mid) b[k++] = std::move(a[p++]);
            while (q < hi) b[k++] = std::move(a[q++]);
            lo = hi;
        }
        std::swap(a, b);
    }
    return a;
}

List* sortList(const List& items, ir::Type elem) {
    auto* out = new List;
    if (items.small) {
        // Every element fits in a byte, whatever the type: ints, bytes and bools order alike.
        out->raw = mergeSort(items.raw, [](uint8_t x, uint8_t y) { return x < y; });
        return out;
    }
    out->small = false;
    if (elem == ir::TypeFloat) {
        out->vs = mergeSort(items.vs, [](const Value& x, const Value& y) {
            return std::bit_cast<double>(x.i) < std::bit_cast<double>(y.i);
        });
    } else if (elem == ir::TypeStr) {
        out->vs = mergeSort(items.vs, [](const Value& x, const Value& y) { return x.s() < y.s(); });
    } else {
        out->vs = mergeSort(items.vs, [](const Value& x, const Value& y) { return x.i < y.i; });
    }
    return out;
}

}  // namespace

bool NativeListFunc(const ir::Func& f) {
    if (f.Params.size() != 1 || !f.Params[0].IsList()) return false;
    const std::string_view name = std::string_view(f.Name).substr(f.Name.rfind('.') + 1);
    if (!name.starts_with("sort_")) return false;
    const ir::Type e = f.Params[0].Elem();
    return e == ir::TypeInt || e == ir::TypeByte || e == ir::TypeFloat || e == ir::TypeStr;
}

void RunNativeList(const ir::Func& f, Value*& top) {
    Value& items = top[-1];
    List* sorted = sortList(*reinterpret_cast<const List*>(items.p), f.Params[0].Elem());
    items = Value::Adopt(&sorted->h);
}

}  // namespace mivo::vm
