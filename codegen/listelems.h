#pragma once
// How an element of a list is laid out in built programs. A bool (0 or 1) and a byte take one
// byte, so a list of flags or the bytes of a file are as dense as a C array of chars; a str,
// file or folder takes two words; every other element one word. Everything that indexes, stores
// into or walks a list's array goes through these helpers, so the layout is decided in one place.
#include <cstdint>

#include "asm/x64.h"
#include "ir/types.h"

namespace mivo::codegen {

// The bytes one element of type elem takes in a list's array: 1, 8 or 16.
inline int64_t elemBytes(ir::Type elem) {
    return elem == ir::TypeBool || elem == ir::TypeByte ? 1 : 8 * elem.Words();
}

// The shift that turns an index into a byte offset: 0, 3 or 4.
inline uint8_t elemShift(ir::Type elem) {
    const int64_t size = elemBytes(elem);
    return size == 1 ? 0 : size == 8 ? 3 : 4;
}

// Turns the index in r into the byte offset of its element.
inline void scaleIndex(assembler::Text& t, ir::Type elem, assembler::Reg r) {
    if (const uint8_t shift = elemShift(elem)) t.ShlImm(r, shift);
}

// Loads the element's first word (a bool zero-extended) from [base + disp] into dst.
inline void loadElemWord(assembler::Text& t, ir::Type elem, assembler::Reg dst, assembler::Reg base,
                         int32_t disp) {
    if (elemBytes(elem) == 1) {
        t.LoadByte(dst, base, disp);
    } else {
        t.Load(dst, base, disp);
    }
}

// Stores the element's first word in src at [base + disp] (a bool's low byte only).
inline void storeElemWord(assembler::Text& t, ir::Type elem, assembler::Reg base, int32_t disp,
                          assembler::Reg src) {
    if (elemBytes(elem) == 1) {
        t.StoreByte(base, disp, src);
    } else {
        t.Store(base, disp, src);
    }
}

}  // namespace mivo::codegen
