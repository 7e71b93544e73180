#pragma once
// An assembled program: the code (Text), the data section, the Windows imports and the entry
// label, and its listing as GNU-assembler text in Intel syntax.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asm/x64.h"
#include "support/result.h"

namespace mivo::assembler {

// The data section. Symbols of Quad and Quads are 8-aligned, those of Ascii are not.
// Data symbols and code labels must have different names (the writers refuse a clash), and a
// data symbol is defined once: the definers never fail, so a second definition is recorded and
// reported by Check, which the writers call before they lay anything out.
class Data {
  public:
    assembler::Bytes Bytes;                         // the section's contents
    std::unordered_map<std::string, int64_t> Syms;  // each symbol's offset in Bytes
    std::vector<std::string> Lines;                 // the data's listing lines

    // Defines name at the current end and appends the text's bytes (no terminating zero).
    void Ascii(std::string_view name, std::string_view text);
    // Aligns to 8, defines name and appends the value as 8 little-endian bytes.
    void Quad(std::string_view name, uint64_t value);
    // Aligns to 8, defines name and appends every value as 8 little-endian bytes.
    void Quads(std::string_view name, std::span<const uint64_t> values);
    // Whether a data symbol of that name is defined.
    bool Has(std::string_view name) const;
    // "asm: data symbol %q is defined twice" for the first name defined again, in definition
    // order; no error when every symbol was defined once.
    support::Error Check() const;

  private:
    void define(std::string_view name);
    void align8();

    bool twice_ = false;  // some name was defined again; twiceName_ is the first
    std::string twiceName_;
};

// A function that a Windows executable imports.
struct Import {
    std::string DLL;   // the library's file name as the loader wants it, e.g. "kernel32.dll"
    std::string Func;  // the function's exported name
    // The data symbol of the function's address cell: "__imp_" + Func.
    std::string Sym() const { return "__imp_" + Func; }
};

struct Program {
    assembler::Text Text;
    assembler::Data Data;
    std::vector<Import> Imports;  // in the order added; empty for Linux
    std::string Entry;            // the code label where execution starts

    // The whole program as assembler text; needs no Finish and changes nothing.
    std::string Listing() const;
};

// The escaped form of a text for an .ascii line.
std::string Escape(std::string_view text);

}  // namespace mivo::assembler
