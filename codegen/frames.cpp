// Frame records, call sites and keep records of built programs.
#include "codegen/frames.h"

#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

// Emits the code that links a built program's frame and keep records, and works out from the IR
// what an unwinding has to release. enterFrame puts a frame's record at the head of the chain in
// mivo_frame, and atSite then stores site ids in it. Those ids come from the table builder:
// newSites prepares it, at and record turn live slots and held operand words into shared ids, and
// emit writes the table, so it must run after the last id was requested. recordless and
// borrowedParams are separate passes over the whole program that find functions needing no record
// and parameters needing no reference of their own.
void enterFrame(Program& p, int64_t slots) {
    Text& t = p.Text;
    const int32_t rec = recordOffset(slots);
    // The old head is saved before the last store below replaces it. With 2 slots rec is -56, so
    // the record fills rbp-56 up to rbp-17, just under slot 1 at rbp-16.
    t.LoadRIP(rax, "mivo_frame");
    t.Store(rbp, rec, rax);
    t.StoreImm(rbp, rec + 8, 0);
    t.Store(rbp, rec + 16, rbp);
    // Both words start as the same rsp, so rsp must already be set for the frame here. atSite
    // overwrites the first one; the second keeps the value from entry.
    t.Store(rbp, rec + 24, rsp);
    t.Store(rbp, rec + 32, rsp);
    t.Lea(rax, rbp, rec);
    t.StoreRIP("mivo_frame", rax);
}

void atSite(Program& p, int64_t slots, int64_t id) {
    // slots must be the count that enterFrame got, or the offset misses the record.
    const int32_t rec = recordOffset(slots);
    p.Text.StoreImm(rbp, rec + 8, int32_t(id));
    p.Text.Store(rbp, rec + 24, rsp);
}

namespace {

int64_t wordsOf(const std::vector<ir::Type>& types) {
    int64_t w = 0;
    for (ir::Type t : types) w += t.Words();
    return w;
}

}  // namespace

std::unordered_map<int64_t, bool> recordless(const ir::Program& program,
                                             const std::vector<stackRefs>& refs) {
    std::unordered_map<int64_t, bool> out;
    int64_t c = -1;
    for (size_t i = 0; i < program.Code.size(); i++) {
        const ir::Instr& in = program.Code[i];
        if (in.Op == ir::FUNC) {
            c = in.Arg;
            out[c] = true;
        }
        // c stays -1 up to the first FUNC, so top-level code is skipped. Once a function is false
        // it stays so, and the rest of its body needs no look.
        if (c < 0 || !out[c]) continue;
        const stackRefs& r = refs[i];
        bool owns = in.Op == ir::TRY_BEGIN || !r.exact;
        // The words are listed deepest first, so the first keep entries are those that stay behind
        // in the frame. With [list, int, int] before a DIV, which hands on 0 words, keep is 3 and
        // the list at k = 0 makes the function need a record.
        const int64_t keep = int64_t(r.counted.size()) - usesUp(program, in);
        for (int64_t k = 0; k < keep && !owns; k++) owns = r.counted[size_t(k)];
        if (owns) out[c] = false;
    }
    // A lifetime rules its function out whatever the operand stack holds. Those of the top level
    // have Fn -1 and name no function.
    for (const ir::Life& life : program.Lives) {
        if (life.Fn >= 0) out[life.Fn] = false;
    }
    return out;
}

// Calls are counted in words, not in arguments: f(a: str, n: int) takes 2 + 1 = 3. A result of 0
// leaves all operand words with the frame. Function and method numbers are checked before they
// index anything, and a bad one is reported as a fault.
int64_t usesUp(const ir::Program& program, const ir::Instr& in) {
    switch (in.Op) {
        case ir::MAKE_ERROR:
            return 3;
        case ir::THROW:
            return 1;
        case ir::FAIL:
            return 2;
        case ir::CALL:
            if (in.Arg < 0 || size_t(in.Arg) >= program.Funcs.size()) {
                Faultf("codegen: function %d out of range", in.Arg);
            }
            return program.Funcs[size_t(in.Arg)].ArgWords();
        case ir::CALL_VALUE:
            return wordsOf(in.T.Sig().Params) + 1;
        case ir::CALL_TRAIT: {
            const ir::Trait* trait = in.T.Trait();
            if (!trait || in.Arg < 0 || size_t(in.Arg) >= trait->Methods.size()) {
                Faultf("codegen: trait method %d out of range", in.Arg);
            }
            return 1 + wordsOf(trait->Methods[size_t(in.Arg)].Params);
        }
        default:
            return 0;
    }
}

// The result holds pointers to the program and into its Lives, so the program must outlive it and
// Lives must not grow or move meanwhile.
sites newSites(const ir::Program& program) {
    sites s;
    s.p = &program;
    for (const ir::Life& life : program.Lives) s.lives[life.Fn].push_back(&life);
    s.fnOf.resize(program.Code.size());
    int64_t fn = -1;
    for (size_t i = 0; i < program.Code.size(); i++) {
        if (program.Code[i].Op == ir::FUNC) fn = program.Code[i].Arg;
        s.fnOf[i] = fn;
    }
    // Id 0 is the empty record: no words handed on, no slots, no held words. enterFrame stores 0,
    // so a frame that has not reached a site yet names this record, and new ids start at 1.
    s.lists.push_back({0});
    s.words.push_back({});
    s.ids.emplace(std::string(sizeof(int64_t) * 2, '\0'), 0);
    s.refs = operandRefs(program);
    return s;
}

int64_t sites::at(int64_t i, const std::unordered_map<int64_t, bool>* lent, int64_t handed) {
    std::vector<int64_t> rec = {handed >= 0 ? handed : usesUp(*p, p->Code[size_t(i)])};
    if (auto it = lives.find(fnOf[size_t(i)]); it != lives.end()) {
        for (const ir::Life* life : it->second) {
            if (borrowed && borrowed->slot(*p, life->Fn, life->Slot)) continue;
            // The range includes From and excludes To, and a negative To means no end. A slot live
            // from 2 to 5 is listed at instruction 4 but not at 5.
            if (life->From <= i && (life->To < 0 || i < life->To)) {
                rec.push_back(-8 * life->Slot - 8);
                rec.push_back(life->Level);
            }
        }
    }
    std::vector<int64_t> held;
    if (size_t(i) < refs.size() && !refs[size_t(i)].exact) {
        held = {-1};
    } else if (size_t(i) < refs.size()) {
        const auto& counted = refs[size_t(i)].counted;
        const int64_t size = int64_t(counted.size());
        // rec[0] is the number of words handed on, which lie on top; the frame answers only for
        // the words below them.
        const int64_t keep = size - rec[0];
        for (int64_t k = 0; k < keep; k++) {
            if (!counted[size_t(k)]) continue;
            if (lent) {
                // lent counts from the top and counted from the bottom, so the index is turned
                // round: of 3 words, k = 0 has depth 2.
                auto it = lent->find(size - 1 - k);
                if (it != lent->end() && it->second) continue;
            }
            held.push_back(k);
        }
    }
    return record(std::move(rec), std::move(held));
}

int64_t sites::record(std::vector<int64_t> rec, std::vector<int64_t> held) {
    // The key: the record, its length, then the words.
    std::vector<int64_t> all = rec;
    // The length marks where the record stops and the held words begin: {0, -24, 1} with held word
    // 0 becomes 0, -24, 1, 3, 0.
    all.push_back(int64_t(rec.size()));
    all.insert(all.end(), held.begin(), held.end());
    std::string key(reinterpret_cast<const char*>(all.data()), all.size() * sizeof(int64_t));
    if (rec.size() == 1 && rec[0] == 0 && held.empty()) return 0;
    // The new id is the index the record is about to get, so lists and words must grow together,
    // one entry each per id.
    auto [it, added] = ids.emplace(std::move(key), int64_t(lists.size()));
    if (added) {
        lists.push_back(std::move(rec));
        words.push_back(std::move(held));
    }
    return it->second;
}

void sites::emit(Program& out) const {
    std::vector<uint64_t> table(lists.size(), 0);
    for (size_t k = 0; k < lists.size(); k++) {
        // The table opens with one quad per id, giving the position, in quads from the table's
        // start, of that id's record. With 5 ids the empty record sits at 5 and takes 3 quads (no
        // pairs, w, no held words), so the next one starts at 8.
        table[k] = table.size();
        const auto& rec = lists[k];
        table.push_back(uint64_t((rec.size() - 1) / 2));
        for (int64_t v : rec) table.push_back(uint64_t(v));
        const auto& held = words[k];
        // Unknown words are written as a count of -1 with no words after it, which no real count
        // can equal.
        if (held.size() == 1 && held[0] < 0) {
            table.push_back(uint64_t(-1));
        } else {
            table.push_back(uint64_t(held.size()));
            for (int64_t v : held) table.push_back(uint64_t(v));
        }
    }
    out.Data.Quads("mivo_sites", table);
}

const std::vector<bool>* borrowing::of(int64_t f) const {
    auto it = params.find(f);
    return it == params.end() ? nullptr : &it->second;
}

bool borrowing::slot(const ir::Program& program, int64_t f, int64_t slot) const {
    const std::vector<bool>* flags = of(f);
    if (!flags) return false;
    const ir::Func& fn = program.Funcs[size_t(f)];
    // Indexing ParamSlots by j is in range because borrowedParams skips functions with fewer slots
    // than parameters.
    for (size_t j = 0; j < flags->size(); j++) {
        if ((*flags)[j] && fn.ParamSlots[j] == slot) return true;
    }
    return false;
}

bool borrowing::keepsField(int64_t f, int64_t obj, int64_t field) const {
    auto it = stores.find(f);
    // A function without an entry gets false, so the unknown case counts as a possible store. An
    // entry with an empty set means that no field is touched.
    return it != stores.end() && !it->second.contains({obj, field});
}

namespace {

// The fields each function may store into, through the functions it calls too; the functions
// where that can't be told are left out.
void fieldStores(const ir::Program& program, borrowing& out) {
    // Another coroutine may store anything while a call waits.
    if (program.Coroutines) return;
    const size_t nf = program.Funcs.size();
    std::vector<std::set<std::pair<int64_t, int64_t>>> own(nf);
    std::vector<std::vector<int64_t>> calls(nf);
    std::vector<bool> unknown(nf, false);
    int64_t fn = -1;
    for (const ir::Instr& in : program.Code) {
        if (in.Op == ir::FUNC) {
            fn = in.Arg >= 0 && size_t(in.Arg) < nf ? in.Arg : -1;
            continue;
        }
        if (fn < 0) continue;
        if (in.Op == ir::SET_FIELD) {
            own[size_t(fn)].insert({in.Arg, in.B});
        } else if (in.Op == ir::CALL) {
            if (in.Arg >= 0 && size_t(in.Arg) < nf) {
                calls[size_t(fn)].push_back(in.Arg);
            } else {
                unknown[size_t(fn)] = true;
            }
        } else if (in.Op == ir::CALL_VALUE || in.Op == ir::CALL_TRAIT || in.Op == ir::SPAWN) {
            unknown[size_t(fn)] = true;
        }
    }
    // Repeats until nothing changes, so stores travel up call chains of any depth and round
    // recursive ones. It ends because the sets only grow and unknown only turns true.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t f = 0; f < nf; f++) {
            for (int64_t g : calls[f]) {
                if (unknown[size_t(g)] && !unknown[f]) {
                    unknown[f] = true;
                    changed = true;
                }
                // A function calling itself adds nothing, and skipping it avoids inserting into
                // the set being walked.
                if (unknown[f] || size_t(g) == f) continue;
                // The insert stands before the || so that it still runs once changed is true.
                for (const auto& k : own[size_t(g)]) changed = own[f].insert(k).second || changed;
            }
        }
    }
    for (size_t f = 0; f < nf; f++) {
        if (!unknown[f]) out.stores[int64_t(f)] = std::move(own[f]);
    }
}

// Whether the DROP_VAR at i is one of the drops that end the function: only drops follow it
// up to the function's return (or its end, in code that nothing reaches).
bool dropsOnWayOut(const ir::Program& program, size_t i, size_t end) {
    size_t j = i + 1;
    while (j < end && program.Code[j].Op == ir::DROP_VAR) j++;
    return j == end || program.Code[j].Op == ir::RET;
}

}  // namespace

borrowing borrowedParams(const ir::Program& program,
                         const std::unordered_map<int64_t, bool>& leaf) {
    borrowing out;
    const size_t n = program.Code.size();
    // Only a direct call can pass a borrowed argument, so a function without one is left out
    // below.
    std::vector<bool> called(program.Funcs.size(), false);
    for (const ir::Instr& in : program.Code) {
        if (in.Op == ir::CALL && in.Arg >= 0 && size_t(in.Arg) < called.size()) {
            called[size_t(in.Arg)] = true;
        }
    }
    for (size_t f = 0; f < program.Funcs.size(); f++) {
        const ir::Func& fn = program.Funcs[f];
        auto isLeaf = leaf.find(int64_t(f));
        if (!called[f] || fn.Lambda || fn.Env || (isLeaf != leaf.end() && isLeaf->second) ||
            fn.ParamSlots.size() < fn.Params.size() || fn.Entry < 0 || size_t(fn.Entry) >= n) {
            continue;
        }
        std::vector<bool> ok(fn.Params.size(), false);
        for (size_t j = 0; j < ok.size(); j++) ok[j] = fn.Params[j].Counted();
        size_t end = size_t(fn.Entry) + 1;
        while (end < n && program.Code[end].Op != ir::FUNC) end++;
        for (size_t i = size_t(fn.Entry) + 1; i < end; i++) {
            const ir::Instr& in = program.Code[i];
            // lo and words give the run of slots the instruction touches, to be compared with each
            // parameter's slots.
            int64_t lo = in.Arg, words = 1;
            switch (in.Op) {
                case ir::LOAD_INT:
                case ir::STORE_INT:
                    break;
                case ir::LOAD_STR:
                case ir::STORE_STR:
                    words = 2;
                    break;
                case ir::DROP_VAR:
                    words = in.T.Words();
                    break;
                case ir::TRY_BEGIN:
                    lo = in.B;
                    words = 6;
                    break;
                default:
                    continue;
            }
            for (size_t j = 0; j < ok.size(); j++) {
                const int64_t s = fn.ParamSlots[j];
                // Two runs overlap unless one ends before the other starts. For a str parameter in
                // slots 3 and 4, a LOAD_INT of slot 4 overlaps; as it doesn't start at slot 3 it
                // is no plain read, and the parameter stays owned.
                if (!ok[j] || lo + words <= s || lo >= s + fn.Params[j].Words()) continue;
                // The load must be typed as counted: one typed as a plain int takes no reference
                // of its own.
                const bool read = (in.Op == ir::LOAD_INT || in.Op == ir::LOAD_STR) && in.Arg == s &&
                                  in.T.Counted();
                const bool dropped = in.Op == ir::DROP_VAR && in.Arg == s &&
                                     ir::DropVarSub(in.B) == ir::DropVarSub::InPlace &&
                                     dropsOnWayOut(program, i, end);
                if (!read && !dropped) ok[j] = false;
            }
        }
        // The body drops the parameters it owns in order after its other variables: the
        // borrowed ones, released after it, must come last.
        bool owned = false;
        bool any = false;
        // Walks from the last parameter to the first, so one owned parameter makes the counted
        // ones before it owned too. For (s: str, n: int, l: [int]) with s reassigned, l stays
        // borrowed; for (l: [int], s: str) with s reassigned, neither is.
        for (size_t j = ok.size(); j-- > 0;) {
            if (!fn.Params[j].Counted()) continue;
            if (!ok[j]) {
                owned = true;
            } else if (owned) {
                ok[j] = false;
            }
            any = any || ok[j];
        }
        if (any) out.params[int64_t(f)] = std::move(ok);
    }
    fieldStores(program, out);
    return out;
}

void keepData(runtime& rt) {
    if (!rt.p->Data.Has("mivo_keep")) rt.p->Data.Quad("mivo_keep", 0);
}

void handlerData(runtime& rt) {
    if (!rt.p->Data.Has("mivo_handler")) rt.p->Data.Quad("mivo_handler", 0);
}

void keep(runtime& rt, int32_t r, int32_t c) {
    keepData(rt);
    Text& t = rt.p->Text;
    // The cell is cleared before the record is linked, so whoever follows mivo_keep finds 0 there
    // and not an old stack word.
    t.StoreImm(rbp, c, 0);
    t.LoadRIP(rax, "mivo_keep");
    t.Store(rbp, r, rax);
    t.Lea(rax, rbp, c);
    t.Store(rbp, r + 8, rax);
    t.Lea(rax, rbp, r);
    // Linked last, when both words of the record, the previous head and the cell's address, are in
    // place.
    t.StoreRIP("mivo_keep", rax);
}

// Puts back the head saved by keep, so records must be unlinked in the reverse order of their
// linking; taking out an outer one first would drop the inner ones as well.
void unkeep(runtime& rt, int32_t r) {
    rt.p->Text.Load(r11, rbp, r);
    rt.p->Text.StoreRIP("mivo_keep", r11);
}

}  // namespace mivo::codegen
