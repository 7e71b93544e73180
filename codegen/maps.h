#pragma once
// The shape of a map or set as its routines see it. Maps and sets are one kind of hash table:
// entries in insertion order and an open-addressing index of slots that point into them. The
// code of a table routine depends only on the layout: whether the key (a set's element) is a
// str or a bool, and how many words a value takes (0 for a set). Types with the same layout
// share their routines; what differs between them (release, display) is passed in at run time
// or has per-type routines.
#include <cstdint>
#include <string>

#include "ir/types.h"

namespace mivo::codegen {

struct layout {
    bool strKey = false;   // the key is a str: two words, address and byte length
    bool boolKey = false;  // the key is a bool: one word, 0 or 1
    int64_t vw = 0;        // value words: 0 for a set, 2 for str, file and folder values, else 1

    // Key words: 2 for a str key, else 1.
    int64_t kw() const { return strKey ? 2 : 1; }
    // The bytes of one entry: the removed mark, the hash, the key and the value words.
    int64_t esize() const { return (kw() + vw + 2) * 8; }
    // Where the value lies in an entry.
    int32_t voff() const { return int32_t(16 + 8 * kw()); }
    // "s1", "b0", "i2": the piece of a routine name that stands for the layout.
    std::string String() const;
};

// The layout of a map or set type; any other type is a fault of the compiler.
layout layoutOf(ir::Type t);

// The key-error raiser of a layout: key_error_<str|bool|num>_<key|elem>.
std::string keyError(bool strKey, bool boolKey, int64_t vw);

}  // namespace mivo::codegen
