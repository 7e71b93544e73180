// The native twins of the library's "fast_" functions, found by the part of the function's
// name after its module. Each gives what its library text gives for every input the text
// accepts; work on large inputs runs outside the scheduler's lock so that other coroutines
// go on meanwhile.
#include "vm/fast.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "support/format.h"
#include "vm/buffer.h"
#include "vm/machine.h"
#include "vm/pubkey.h"
#include "vm/sched.h"
#include "vm/tls_crypto.h"
#include "vm/vec.h"

namespace mivo::vm {

namespace {

// Inputs from this size on are worked on outside the lock.
constexpr size_t kOutsideFrom = size_t(1) << 20;

// The text a job reads, kept alive by a reference of its own while the work may run outside
// the lock. Counts change only under the lock, so a job that a stopping run leaves behind keeps
// its reference for good: the run is ending, and the text goes with the process.
struct heldText {
    Heap* h = nullptr;
    std::string_view s;
};

heldText hold(const Value& v) {
    if (v.p != nullptr) Retain(v.p);
    return {v.p, v.s()};
}

// Runs work outside the lock when the input is large; false when the run stopped meanwhile.
// work must own what it writes, since a stopped run may leave it running.
template <class Work>
bool maybeOutside(Run& run, const heldText& in, const std::shared_ptr<Work>& work) {
    if (in.s.size() < kOutsideFrom) {
        (*work)();
    } else if (!run.sched->Blocking([work] { (*work)(); })) {
        return false;
    }
    if (in.h != nullptr) Release(in.h);
    return true;
}

support::Error fault(std::string_view fn, std::string_view why) {
    return support::NewError(support::Format("vm: %s: %s", fn, why));
}

const List* listOf(const Value& v) {
    return reinterpret_cast<const List*>(v.p);
}

// ---- zip

struct crcJob {
    std::string_view data;
    uint32_t crc = 0;
    void operator()() { crc = Crc32(data); }
};

struct inflateJob {
    std::string_view data;
    bool partial = false;
    int64_t max = 0;
    bool ok = false;
    Pieces out;
    size_t used = 0;
    void operator()() { ok = InflateInto(data, partial, max, &out, &used); }
};

// The status byte 0, the number of input bytes used in 8 bytes, least significant first, and
// the output; or the byte 1 alone.
Value inflateResult(const inflateJob& j) {
    if (!j.ok) return MakeStr(std::string_view("\1", 1));
    Str* s = AllocStr(9 + j.out.size());
    char* p = s->data();
    p[0] = 0;
    uint64_t used = j.used;
    for (int k = 0; k < 8; k++) p[1 + k] = static_cast<char>((used >> (8 * k)) & 0xff);
    j.out.CopyTo(p + 9);
    return Value::Adopt(&s->h);
}

// ---- csv

constexpr char kQuote = '"';

char separatorOf(std::string_view sep) {
    return sep.empty() ? 0 : sep[0];
}

bool badSeparator(char c) {
    return c == kQuote || c == '\n' || c == '\r';
}

struct csvReadJob {
    std::string_view text;
    char sep = ',';
    // Every field's bytes one after the other, with where each ends and where each row ends.
    std::string bytes;
    std::vector<size_t> ends;
    std::vector<size_t> rowEnds;

    void operator()() {
        const std::string_view t = text;
        const size_t n = t.size();
        size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        bool inRow = false;
        // Room for every field and row at once, in huge pages: growing these step by step
        // and faulting them in by small pages took longer than the reading.
        const size_t breaks = static_cast<size_t>(std::count(t.begin(), t.end(), '\n') +
                                                  std::count(t.begin(), t.end(), '\r')) +
                              1;
        const size_t seps = static_cast<size_t>(std::count(t.begin(), t.end(), sep));
        bytes.reserve(n);
        AdviseHuge(bytes.data(), n);
        ends.reserve(breaks + seps + 1);
        AdviseHuge(ends.data(), ends.capacity() * sizeof(size_t));
        rowEnds.reserve(breaks);
        AdviseHuge(rowEnds.data(), rowEnds.capacity() * sizeof(size_t));
        auto endRow = [&] {
            rowEnds.push_back(ends.size());
            inRow = false;
        };
        while (i < n) {
            if (!inRow && (t[i] == '\n' || t[i] == '\r')) {
                i++;
                continue;
            }
            inRow = true;
            if (t[i] == kQuote) {
                i++;
                for (;;) {
                    const size_t q = t.find(kQuote, i);
                    if (q == std::string_view::npos) {
                        bytes.append(t.substr(i));
                        i = n;
                        break;
                    }
                    bytes.append(t.substr(i, q - i));
                    if (q + 1 < n && t[q + 1] == kQuote) {
                        bytes.push_back(kQuote);
                        i = q + 2;
                        continue;
                    }
                    i = q + 1;
                    break;
                }
            }
            size_t j = i;
            while (j < n && t[j] != sep && t[j] != '\n' && t[j] != '\r') j++;
            bytes.append(t.substr(i, j - i));
            ends.push_back(bytes.size());
            i = j;
            if (i >= n) break;
            if (t[i] == sep) {
                i++;
                if (i == n) ends.push_back(bytes.size());
                continue;
            }
            i += (t[i] == '\r' && i + 1 < n && t[i + 1] == '\n') ? 2 : 1;
            endRow();
        }
        if (inRow) endRow();
    }
};

Value csvRows(const csvReadJob& j) {
    // Millions of small blocks follow: each field's text and each row's list and cells, with
    // the allocator's header of 16 bytes apiece.
    const size_t fields = j.ends.size(), nrows = j.rowEnds.size();
    PrepareHeap(j.bytes.size() + fields * (sizeof(Str) + 16 + 16 + sizeof(Value)) +
                nrows * (sizeof(List) + 48));
    auto* rows = new List;
    Value out = Value::Adopt(&rows->h);
    rows->small = false;
    rows->vs.reserve(j.rowEnds.size());
    size_t field = 0, start = 0;
    for (size_t end : j.rowEnds) {
        auto* row = new List;
        rows->vs.push_back(Value::Adopt(&row->h));
        // Its cells at once: growing each row step by step cost more than reading the text.
        row->small = false;
        row->vs.reserve(end - field);
        for (; field < end; field++) {
            const size_t stop = j.ends[field];
            row->vs.push_back(MakeStr(std::string_view(j.bytes).substr(start, stop - start)));
            start = stop;
        }
    }
    return out;
}

std::string csvText(const List& rows, char sep) {
    std::string out;
    std::vector<Value> scratch;
    const std::vector<Value>& rs = rows.values(scratch);
    const char special[] = {sep, kQuote, '\n', '\r'};
    const std::string_view specials(special, 4);
    for (const Value& r : rs) {
        const std::vector<std::string_view> fields =
            r.p ? listOf(r)->listStrs() : std::vector<std::string_view>();
        for (size_t k = 0; k < fields.size(); k++) {
            if (k > 0) out.push_back(sep);
            const std::string_view f = fields[k];
            const bool quoted = f.find_first_of(specials) != std::string_view::npos ||
                                (f.empty() && fields.size() == 1);
            if (!quoted) {
                out.append(f);
                continue;
            }
            out.push_back(kQuote);
            for (char c : f) {
                if (c == kQuote) out.push_back(kQuote);
                out.push_back(c);
            }
            out.push_back(kQuote);
        }
        out.push_back('\n');
    }
    return out;
}

// ---- the table

using twin = bool (*)(Run& run, Value* args, Value* result, support::Error* end);

bool fastCrc32(Run& run, Value* args, Value* result, support::Error* end) {
    auto job = std::make_shared<crcJob>();
    const heldText in = hold(args[0]);
    job->data = in.s;
    if (!maybeOutside(run, in, job)) {
        *end = run.sched->Err();
        return false;
    }
    *result = Value(int64_t(job->crc));
    return true;
}

// The text, where the stream starts and where its bytes end, partial and max: the stream is
// read in place, so the members of one gzip input cost their own bytes only.
bool fastInflate(Run& run, Value* args, Value* result, support::Error* end) {
    const std::string_view whole = args[0].s();
    const int64_t from = args[1].i, to = args[2].i;
    if (from < 0 || to < from || to > static_cast<int64_t>(whole.size())) {
        *end = fault("fast_inflate", support::Format("the bytes %d to %d of a text of %d bytes",
                                                     from, to, whole.size()));
        return false;
    }
    const std::string_view stream =
        whole.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    if (stream.size() >= kOutsideFrom) {
        // A stream that ends within its first bytes is read here: each member of a gzip input
        // comes with every byte after it, which would send each one outside the lock.
        inflateJob first;
        first.data = stream.substr(0, kOutsideFrom);
        first.max = args[4].i;
        first();
        if (first.ok) {
            *result = inflateResult(first);
            return true;
        }
    }
    auto job = std::make_shared<inflateJob>();
    heldText in = hold(args[0]);
    in.s = stream;
    job->data = in.s;
    job->partial = args[3].i != 0;
    job->max = args[4].i;
    if (!maybeOutside(run, in, job)) {
        *end = run.sched->Err();
        return false;
    }
    *result = inflateResult(*job);
    return true;
}

bool fastCsv(Run& run, Value* args, Value* result, support::Error* end) {
    const char sep = separatorOf(args[1].s());
    if (args[1].s().empty() || badSeparator(sep)) {
        *end = fault("fast_csv", support::Format("the separator %q", args[1].s()));
        return false;
    }
    auto job = std::make_shared<csvReadJob>();
    const heldText in = hold(args[0]);
    job->text = in.s;
    job->sep = sep;
    if (!maybeOutside(run, in, job)) {
        *end = run.sched->Err();
        return false;
    }
    *result = csvRows(*job);
    return true;
}

bool fastCsvWrite(Run&, Value* args, Value* result, support::Error* end) {
    const char sep = separatorOf(args[1].s());
    if (args[1].s().empty() || badSeparator(sep)) {
        *end = fault("fast_csv_write", support::Format("the separator %q", args[1].s()));
        return false;
    }
    if (args[0].p == nullptr) return true;
    *result = MakeStr(csvText(*listOf(args[0]), sep));
    return true;
}

bool fastSkipws(Run&, Value* args, Value* result, support::Error*) {
    *result = Value(SkipSpace(args[0].s()));
    return true;
}

bool fastUpto(Run&, Value* args, Value* result, support::Error* end) {
    const std::string_view s = args[0].s();
    const int64_t from = args[2].i;
    if (from < 0 || from > static_cast<int64_t>(s.size())) {
        *end = fault("fast_upto",
                     support::Format("position %d outside a text of %d bytes", from, s.size()));
        return false;
    }
    *result = Value(UpTo(s, from, args[3].s()));
    return true;
}

bool fastQrow(Run&, Value* args, Value* result, support::Error* end) {
    KernelResult row = QmatRow(BufBytes(args[0]), args[1].i, args[2].i, args[3].i);
    if (!row.fault.empty()) {
        *end = support::NewError(row.fault);
        return false;
    }
    *result = std::move(row.value);
    return true;
}

// ---- tls

bool fastSeal(Run&, Value* args, Value* result, support::Error* end) {
    std::string why;
    std::string sealed = GcmSeal(args[0].s(), args[1].s(), args[2].s(), args[3].s(), &why);
    if (!why.empty()) {
        *end = fault("fast_seal", why);
        return false;
    }
    *result = MakeStr(sealed);
    return true;
}

bool fastOpen(Run&, Value* args, Value* result, support::Error* end) {
    std::string why, plain;
    const bool ok = GcmOpen(args[0].s(), args[1].s(), args[2].s(), args[3].s(), &plain, &why);
    if (!why.empty()) {
        *end = fault("fast_open", why);
        return false;
    }
    if (ok && !plain.empty()) *result = MakeStr(plain);
    return true;
}

bool fastP256(Run&, Value* args, Value* result, support::Error* end) {
    std::string why;
    std::string r = P256(args[0].s(), args[1].s(), &why);
    if (!why.empty()) {
        *end = fault("fast_p256", why);
        return false;
    }
    if (!r.empty()) *result = MakeStr(r);
    return true;
}

// ---- tls: public keys

// An empty result stays the empty text (a cell without a reference).
Value textOf(const std::string& s) {
    return s.empty() ? Value() : MakeStr(s);
}

bool fastModexp(Run&, Value* args, Value* result, support::Error*) {
    *result = textOf(ModExp(args[0].s(), args[1].s(), args[2].s()));
    return true;
}

bool fastEcPublic(Run&, Value* args, Value* result, support::Error*) {
    *result = textOf(EcPublic(args[0].i, args[1].s()));
    return true;
}

bool fastEcdsa(Run&, Value* args, Value* result, support::Error*) {
    *result = Value(int64_t(
        EcdsaVerify(args[0].i, args[1].s(), args[2].s(), args[3].s(), args[4].s(), args[5].s())));
    return true;
}

bool fastEcdsaSign(Run&, Value* args, Value* result, support::Error* end) {
    std::string why;
    std::string sig = EcdsaSign(args[0].i, args[1].s(), args[2].s(), &why);
    if (!why.empty()) {
        *end = fault("fast_ecdsa_sign", why);
        return false;
    }
    *result = textOf(sig);
    return true;
}

// n, e, d, p, q, dp, dq, qinv, bits, hash: the CRT values are made again from p and q.
bool fastPssSign(Run&, Value* args, Value* result, support::Error* end) {
    std::string why;
    std::string sig = PssSign(args[0].s(), args[1].s(), args[2].s(), args[3].s(), args[4].s(),
                              args[8].i, args[9].s(), &why);
    if (!why.empty()) {
        *end = fault("fast_pss_sign", why);
        return false;
    }
    *result = textOf(sig);
    return true;
}

struct entry {
    std::string_view name;
    size_t params;
    twin run;
};

const entry kTwins[] = {
    {"fast_crc32", 1, fastCrc32},
    {"fast_inflate", 5, fastInflate},
    {"fast_csv", 2, fastCsv},
    {"fast_csv_write", 2, fastCsvWrite},
    {"fast_skipws", 1, fastSkipws},
    {"fast_upto", 4, fastUpto},
    {"fast_qrow", 4, fastQrow},
    {"fast_modexp", 3, fastModexp},
    {"fast_ec_public", 2, fastEcPublic},
    {"fast_ecdsa", 6, fastEcdsa},
    {"fast_ecdsa_sign", 3, fastEcdsaSign},
    {"fast_pss_sign", 10, fastPssSign},
    {"fast_seal", 4, fastSeal},
    {"fast_open", 4, fastOpen},
    {"fast_p256", 2, fastP256},
};

}  // namespace

uint32_t Crc32(std::string_view data) {
    uLong c = crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    size_t n = data.size();
    // zlib counts in 32 bits.
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n, size_t(1) << 30));
        c = crc32(c, p, step);
        p += step;
        n -= step;
    }
    return static_cast<uint32_t>(c);
}

bool Inflate(std::string_view data, bool partial, int64_t max, std::string* out, size_t* used) {
    Pieces p;
    const bool ok = InflateInto(data, partial, max, &p, used);
    out->resize(p.size());
    p.CopyTo(out->data());
    return ok;
}

std::pair<char*, size_t> Pieces::Room(size_t want) {
    if (ps_.empty() || ps_.back().used == ps_.back().cap) {
        constexpr size_t kLeast = size_t(1) << 16, kMost = size_t(1) << 26;
        const size_t cap = std::clamp(std::max(want, size_), kLeast, kMost);
        ps_.push_back({std::unique_ptr<char[]>(new char[cap]), cap, 0});
        AdviseHuge(ps_.back().data.get(), cap);
    }
    piece& last = ps_.back();
    return {last.data.get() + last.used, last.cap - last.used};
}

void Pieces::Wrote(size_t n) {
    ps_.back().used += n;
    size_ += n;
}

void Pieces::CopyTo(char* to) const {
    for (const piece& p : ps_) {
        if (p.used > 0) std::memcpy(to, p.data.get(), p.used);
        to += p.used;
    }
}

bool InflateInto(std::string_view data, bool partial, int64_t max, Pieces* out, size_t* used) {
    *used = 0;
    if (data.empty()) return partial;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    // Room for a typical ratio in the first piece; later pieces double what there is.
    size_t guess = std::min<size_t>(data.size(), size_t(1) << 28) * 4;
    if (max > 0) guess = std::min<size_t>(guess, static_cast<size_t>(max) + 1);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    size_t inLeft = data.size();
    bool ok = false;
    // Bits zlib holds and has not used; whole bytes among them were read ahead.
    auto pending = [&z] { return static_cast<size_t>(z.data_type & 63); };
    for (;;) {
        if (z.avail_in == 0 && inLeft > 0) {
            z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, size_t(1) << 30));
            inLeft -= z.avail_in;
        }
        auto [at, room] = out->Room(guess);
        // One byte past the limit is enough to tell that the output is too long.
        if (max > 0) room = std::min<size_t>(room, static_cast<size_t>(max) + 1 - out->size());
        room = std::min<size_t>(room, size_t(1) << 30);
        z.next_out = reinterpret_cast<Bytef*>(at);
        z.avail_out = static_cast<uInt>(room);
        // Stopping at each block's end shows when the input runs out between blocks.
        const int r = inflate(&z, Z_BLOCK);
        out->Wrote(room - z.avail_out);
        if (max > 0 && out->size() > static_cast<uint64_t>(max)) break;
        if (r == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) break;
        const bool drained = z.avail_in == 0 && inLeft == 0;
        const bool between = (z.data_type & 128) != 0 && (z.data_type & 64) == 0;
        if (drained && between && pending() < 8) {
            // Between two blocks with every byte used: a message cut after a block.
            ok = partial;
            break;
        }
        if (r == Z_BUF_ERROR) break;  // it ends inside a block
    }
    *used = static_cast<size_t>(z.total_in) - pending() / 8;
    inflateEnd(&z);
    return ok;
}

int64_t SkipSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r' || s[i] == ' ')) {
        i++;
    }
    return static_cast<int64_t>(i);
}

int64_t UpTo(std::string_view s, int64_t from, std::string_view stops) {
    std::array<bool, 256> stop{};
    for (char c : stops) stop[static_cast<uint8_t>(c)] = true;
    for (size_t i = static_cast<size_t>(from); i < s.size(); i++) {
        if (stop[static_cast<uint8_t>(s[i])]) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(s.size());
}

namespace {

const entry* findTwin(std::string_view name) {
    for (const entry& t : kTwins) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

std::string_view twinName(const ir::Func& f) {
    return std::string_view(f.Name).substr(f.Name.rfind('.') + 1);
}

}  // namespace

const FastTwin* FindFastTwin(const ir::Func& f) {
    return reinterpret_cast<const FastTwin*>(findTwin(twinName(f)));
}

bool RunFastTwin(Run& run, const ir::Func& f, const FastTwin* twin, Value*& top,
                 support::Error* end) {
    const entry* e = reinterpret_cast<const entry*>(twin);
    if (e == nullptr) {
        *end = support::NewError(support::Format("vm: no fast code for %s", twinName(f)));
        return false;
    }
    if (f.Params.size() != e->params) {
        *end = fault(twinName(f), support::Format("declared with %d parameters, not %d",
                                                   f.Params.size(), e->params));
        return false;
    }
    Value* args = top - e->params;
    Value result;
    if (!e->run(run, args, &result, end)) return false;
    for (Value* v = top; v != args;) (--v)->~Value(), new (v) Value();
    args[0] = std::move(result);
    top = args + 1;
    return true;
}

bool RunFast(Run& run, const ir::Func& f, Value*& top, support::Error* end) {
    return RunFastTwin(run, f, FindFastTwin(f), top, end);
}

}  // namespace mivo::vm
