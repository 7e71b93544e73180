#pragma once
// Native versions of the library functions whose names begin with "fast_": the interpreter
// runs these instead of their IR, with the results their library text gives. Internal to
// package vm.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/program.h"
#include "support/result.h"
#include "vm/value.h"

namespace mivo::vm {

struct Run;

// Runs the native twin of library function f: pops its arguments from the operand stack at
// top and pushes its result. A function without a twin, or arguments that break a twin's
// preconditions, is a fault of the toolchain ("vm: ..."). Gives false with *end set when the
// run stopped while the work went on outside the scheduler's lock.
bool RunFast(Run& run, const ir::Func& f, Value*& top, support::Error* end);

// A twin found once when the program is loaded, so that a call need not look for it by name.
struct FastTwin;
// The twin of library function f, or null when it has none (its call then reports the fault).
const FastTwin* FindFastTwin(const ir::Func& f);
// RunFast with the twin FindFastTwin gave for f.
bool RunFastTwin(Run& run, const ir::Func& f, const FastTwin* twin, Value*& top,
                 support::Error* end);

// The twins themselves, on plain bytes, for the tests.
uint32_t Crc32(std::string_view data);
// Raw DEFLATE: true and the output (and how many input bytes the stream used), or false when
// the data is not a valid stream, or gives more than max bytes when max is above 0. With
// partial, data that runs out after a complete block that is not the last is valid.
bool Inflate(std::string_view data, bool partial, int64_t max, std::string* out, size_t* used);

// Output kept in pieces: growing it never moves what it holds, and zlib writes into it directly.
class Pieces {
  public:
    // Room at the end, a new piece of at least want bytes (within bounds) when the last is full.
    std::pair<char*, size_t> Room(size_t want);
    void Wrote(size_t n);
    size_t size() const { return size_; }
    void CopyTo(char* to) const;

  private:
    struct piece {
        std::unique_ptr<char[]> data;
        size_t cap = 0;
        size_t used = 0;
    };
    std::vector<piece> ps_;
    size_t size_ = 0;
};
// Inflate with the output left in its pieces, for a caller that reads them where they lie
// instead of joining them into one string.
bool InflateInto(std::string_view data, bool partial, int64_t max, Pieces* out, size_t* used);
// How many bytes at the start of s are HTML white space.
int64_t SkipSpace(std::string_view s);
// The index from `from` of the first byte of s that is one of stops; the length when none.
int64_t UpTo(std::string_view s, int64_t from, std::string_view stops);

}  // namespace mivo::vm
