// AES-128-GCM sealing, X25519 and Montgomery multiplication as built programs run them: each
// benchmark assembles a program that repeats one routine call, runs it and reports the rate
// of the whole run's processor time, user and system (start-up included, negligible at these
// counts). Compare with
//   openssl speed -evp aes-128-gcm, openssl speed ecdhx25519, openssl speed rsa2048.
// With MIVO_BENCH_KEEP naming a folder, each program is kept there under the name of its
// benchmark and argument (X25519_1), for perf stat or callgrind.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::hasMulx;

double childSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Emits: repeat count times { body; unref rax }, the counter in a data word.
template <typename Body>
double timeLoop(const std::string& name, int64_t count, Body body) {
    Harness h;
    Text& t = h.t();
    h.p.Data.Quad("bench_n", uint64_t(count));
    t.Label(".Lbench_top");
    body(h);
    h.rt.call("unref");
    t.LoadRIP(rax, "bench_n");
    t.SubImm(rax, 1);
    t.StoreRIP("bench_n", rax);
    t.Jcc(Cond::NE, ".Lbench_top");
    if (h.Finish()) return -1;
    h.Run();  // writes the executable; the timed run follows
    if (const char* keep = std::getenv("MIVO_BENCH_KEEP")) {
        std::filesystem::copy_file(h.Path(), std::string(keep) + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const double start = childSeconds();
    testing::Exec(h.Path(), {});
    return childSeconds() - start;
}

void Seal(benchmark::State& state) {
    const int64_t size = state.range(0), count = (int64_t(1) << 29) / size;
    double secs = 0;
    for (auto _ : state) {
        secs = timeLoop("Seal_" + std::to_string(size), count, [&](Harness& h) {
            if (!h.p.Data.Has("bench_key")) {
                h.p.Data.Ascii("bench_key", std::string(16, 'k'));
                h.p.Data.Ascii("bench_data", std::string(size_t(size), 'd'));
            }
            Text& t = h.t();
            t.LeaRIP(rsi, "bench_key");
            t.LeaRIP(rdi, "bench_key");
            t.LeaRIP(r8, "bench_key");
            t.MovImm(r9, 5);
            t.LeaRIP(rdx, "bench_data");
            t.MovImm(rcx, int32_t(size));
            t.Xor32(r10, r10);
            h.rt.call("gcm");
        });
        state.SetIterationTime(secs);
    }
    state.counters["GB/s"] = double(count * size) / secs / 1e9;
}
BENCHMARK(Seal)->Arg(16384)->Arg(1024)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void X25519(benchmark::State& state) {
    const int64_t count = 4000;
    double secs = 0;
    if (state.range(0) == 2 && !hasMulx()) state.SkipWithError("no BMI2 and ADX here");
    for (auto _ : state) {
        secs = timeLoop("X25519_" + std::to_string(state.range(0)), count, [&](Harness& h) {
            if (!h.p.Data.Has("bench_k")) h.p.Data.Ascii("bench_k", std::string(32, '\x5a'));
            Text& t = h.t();
            if (state.range(0) != 0) {
                h.rt.need("x25519");
                t.MovImm(rax, int32_t(state.range(0)));
                t.StoreRIP("mivo_x25519_kind", rax);
            }
            t.LeaRIP(rsi, "bench_k");
            t.LeaRIP(rdi, "bench_k");
            h.rt.call("x25519");
        });
        state.SetIterationTime(secs);
    }
    state.counters["ops/s"] = double(count) / secs;
}
// The argument is the variant: 0 the one the processor's probe picks, 1 mul and adc, 2 mulx.
BENCHMARK(X25519)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Times count products a × a of bn_mont modulo m (the limb count m's), for every iteration of
// state, and gives the last run's seconds; the program is kept as name.
double squares(benchmark::State& state, const std::string& name, int64_t count,
               const std::vector<uint64_t>& a, const std::vector<uint64_t>& m) {
    double secs = 0;
    for (auto _ : state) {
        secs = timeLoop(name, count, [&](Harness& h) {
            if (!h.p.Data.Has("bench_m")) {
                h.p.Data.Quads("bench_m", m);
                h.p.Data.Quads("bench_a", a);
            }
            Text& t = h.t();
            t.LeaRIP(rsi, "bench_a");
            t.LeaRIP(rdi, "bench_a");
            t.LeaRIP(rdx, "bench_m");
            t.MovImm(rcx, int32_t(m.size()));
            t.MovImm(r8, 12345);
            h.rt.call("bn_mont");
        });
        state.SetIterationTime(secs);
    }
    return secs;
}

// A 2048-bit modular power by square and multiply takes about 2048 squarings and 1024
// multiplications of 69 limbs: the rate below counts such groups of 3072 products.
void ModPower2048(benchmark::State& state) {
    const int64_t n = 69, count = 3072 * 200;
    std::mt19937_64 g(2048);
    std::vector<uint64_t> m(static_cast<size_t>(n)), a(static_cast<size_t>(n));
    for (auto& l : m) l = g() & 0x3FFFFFFF;
    m[0] |= 1;
    m[size_t(n - 1)] |= 0x20000000;
    for (auto& l : a) l = g() & 0x1FFFFFFF;
    const double secs = squares(state, "ModPower2048", count, a, m);
    state.counters["powers/s"] = double(count) / 3072 / secs;
}
BENCHMARK(ModPower2048)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The products of the curves' fields: 9 limbs below 2^256 (P-256) and 13 below 2^384 (P-384),
// which take the path through 64-bit words; a TLS handshake with a P-256 certificate makes
// about 1,500 of them.
void MontCurveField(benchmark::State& state) {
    const int64_t n = state.range(0), count = 2000000;
    const int high = 64 * int(30 * n / 64) - 30 * int(n - 1);
    std::mt19937_64 g{uint64_t(n)};
    std::vector<uint64_t> m(static_cast<size_t>(n)), a(static_cast<size_t>(n));
    for (auto& l : m) l = g() & 0x3FFFFFFF;
    m[0] |= 1;
    m[size_t(n - 1)] = (uint64_t(1) << high) - 1;
    for (auto& l : a) l = g() & 0x3FFFFFFF;
    a[size_t(n - 1)] = 1;
    const double secs = squares(state, "MontCurveField_" + std::to_string(n), count, a, m);
    state.counters["ns/product"] = secs / double(count) * 1e9;
}
BENCHMARK(MontCurveField)
    ->Arg(9)
    ->Arg(13)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mivo::codegen
