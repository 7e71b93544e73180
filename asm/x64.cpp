// The instruction stream (items, labels, jumps, Finish), the register and condition names,
// and the integer encoders on registers and immediates.
#include "asm/x64.h"

#include "asm/internal.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::ModRM;
using detail::Rex;
using support::Format;

namespace {

constexpr const char* kNames64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr const char* kNames32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                      "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
constexpr const char* kNames8[4] = {"al", "cl", "dl", "bl"};
constexpr const char* kSuffixes[16] = {"",  "",   "b", "ae", "e", "ne", "be", "a",
                                       "s", "ns", "p", "np", "l", "ge", "le", "g"};

}  // namespace

std::string Reg::String() const {
    return kNames64[n & 15];
}
std::string_view Reg::Name32() const {
    return kNames32[n & 15];
}
std::string_view Reg::Name8() const {
    return kNames8[n & 3];
}
std::string XReg::String() const {
    return "xmm" + std::to_string(n);
}
std::string YReg::String() const {
    return "ymm" + std::to_string(n);
}
std::string Cond::String() const {
    return n < 16 ? kSuffixes[n] : "";
}

std::string MemText(Reg base, int32_t disp) {
    if (disp == 0) return Format("[%s]", base);
    if (disp > 0) return Format("[%s + %d]", base, disp);
    return Format("[%s - %d]", base, -int64_t(disp));
}

// ---- The instruction stream

int32_t Text::intern(std::string_view name) {
    auto it = nameIndex_.find(name);
    if (it != nameIndex_.end()) return it->second;
    int32_t index = int32_t(names_.size());
    names_.emplace_back(name);
    nameIndex_.emplace(names_.back(), index);
    return index;
}

void Text::emit(const Inst& code, std::string text) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.codeLen = code.len;
    it.fixupStart = uint32_t(fixups_.size());
    items_.push_back(it);
    code_.insert(code_.end(), code.b, code.b + code.len);
    text.insert(0, "    ");
    Lines.push_back(std::move(text));
}

void Text::rel32(std::string_view sym) {
    // The encoder has just appended this item, so its bytes and fixups end the shared arrays.
    Item& it = items_.back();
    fixups_.push_back(Fixup{it.codeLen, 4, std::string(sym)});
    it.fixupCount++;
    code_.insert(code_.end(), 4, 0);
    it.codeLen += 4;
}

void Text::Label(std::string_view name) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.fixupStart = uint32_t(fixups_.size());
    it.label = intern(name);
    items_.push_back(it);
    // Routines open with a blank line; local labels follow the previous line directly.
    if (!Lines.empty() && !name.starts_with(".L")) Lines.emplace_back();
    std::string line(name);
    line += ':';
    Lines.push_back(std::move(line));
}

void Text::Comment(std::string_view text) {
    std::string line = "    # ";
    line += text;
    Lines.push_back(std::move(line));
}

void Text::jump(uint8_t cond, std::string_view label, std::string line) {
    Item it;
    it.codeStart = uint32_t(code_.size());
    it.fixupStart = uint32_t(fixups_.size());
    it.jump = int32_t(jumps_.size());
    jumps_.push_back(Jump{cond, intern(label), false});
    items_.push_back(it);
    Lines.push_back(std::move(line));
}

support::Error Text::Finish() {
    // Label faults first, in stream order, then the first jump to a missing label.
    std::vector<char> defined(names_.size(), 0);
    for (const Item& it : items_) {
        if (it.label < 0) continue;
        if (defined[it.label]) {
            return support::NewError(
                Format("asm: label %q is defined twice", names_[size_t(it.label)]));
        }
        defined[it.label] = 1;
    }
    for (const Item& it : items_) {
        if (it.jump < 0) continue;
        int32_t target = jumps_[size_t(it.jump)].target;
        if (!defined[target]) {
            return support::NewError(
                Format("asm: jump to undefined label %q", names_[size_t(target)]));
        }
    }

    auto size = [&](const Item& it) -> int64_t {
        return it.jump >= 0 ? jumps_[size_t(it.jump)].Size() : int64_t(it.codeLen);
    };
    // Jumps only grow, so this reaches a fixpoint. Each pass measures with the sizes it
    // starts with: a jump lengthened now moves nothing until the next pass.
    std::vector<int64_t> pos(names_.size(), 0);
    int64_t total = 0;
    for (;;) {
        int64_t p = 0;
        for (const Item& it : items_) {
            if (it.label >= 0) pos[size_t(it.label)] = p;
            p += size(it);
        }
        total = p;
        bool changed = false;
        p = 0;
        for (const Item& it : items_) {
            p += size(it);
            if (it.jump < 0) continue;
            Jump& j = jumps_[size_t(it.jump)];
            if (j.isLong) continue;
            int64_t d = pos[size_t(j.target)] - p;
            if (d < -128 || d > 127) {
                j.isLong = true;
                changed = true;
            }
        }
        if (!changed) break;
    }

    Code.clear();
    Code.reserve(size_t(total));
    Fixups.clear();
    Labels.clear();
    for (size_t i = 0; i < names_.size(); i++) {
        if (defined[i]) Labels[names_[i]] = pos[i];
    }
    for (const Item& it : items_) {
        int64_t p = int64_t(Code.size());
        if (it.jump >= 0) {
            const Jump& j = jumps_[size_t(it.jump)];
            int64_t d = pos[size_t(j.target)] - (p + j.Size());
            if (!j.isLong) {
                Code.push_back(j.cond == 255 ? 0xEB : uint8_t(0x70 + j.cond));
                Code.push_back(uint8_t(int8_t(d)));
            } else {
                if (j.cond == 255) {
                    Code.push_back(0xE9);
                } else {
                    Code.push_back(0x0F);
                    Code.push_back(uint8_t(0x80 + j.cond));
                }
                for (int k = 0; k < 4; k++) Code.push_back(uint8_t(uint64_t(d) >> (8 * k)));
            }
            continue;
        }
        Code.insert(Code.end(), code_.begin() + it.codeStart,
                    code_.begin() + it.codeStart + it.codeLen);
        for (uint32_t k = 0; k < it.fixupCount; k++) {
            Fixup f = fixups_[it.fixupStart + k];
            f.Offset += p;
            Fixups.push_back(std::move(f));
        }
    }
    return {};
}

}  // namespace mivo::assembler
