// The check of a server's certificates as `mivo run` makes it (the libcrypto natives) and as
// the library text alone makes it (what built programs run): an RSA-2048 server under an
// RSA-2048 root (RSA-PSS CertificateVerify, PKCS #1 chain), and a P-256 one under a P-256 root
// (ECDSA both). The certificates come from vm/testdata/certs_peer.py.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/certs_testing.h"
#include "vm/vm.h"

namespace mivo::vm {
namespace {

struct made {
    std::string dir;
    std::map<std::string, std::string> manifest;
};

const made& certificates() {
    static const made m = [] {
        made m;
        m.dir = "/tmp/mivo_certs_bench_" + std::to_string(getpid());
        std::string cmd = "rm -rf " + m.dir + " && mkdir -p " + m.dir +
                          " && /usr/bin/python3 " MIVO_SOURCE_DIR "/vm/testdata/certs_peer.py " +
                          m.dir;
        std::FILE* f = popen(cmd.c_str(), "r");
        char line[8192];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            const size_t eq = l.find('=');
            if (eq != std::string::npos) m.manifest[l.substr(0, eq)] = l.substr(eq + 1);
        }
        if (f != nullptr) pclose(f);
        return m;
    }();
    return m;
}

// Runs a program of the bridges and gives what it printed as a number, or -1.
double runMs(const std::string& program, bool text) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", program}});
    if (!parsed.ok()) return -1;
    ir::LibrarySetup setup;
    setup.table = &testing::TlsTestTable();
    setup.bridges = testing::TlsBridges();
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    if (!c.result.ok()) return -1;
    ir::Program p = std::move(c.result).value();
    if (text) {
        for (ir::Func& f : p.Funcs) f.Fast = false;
    }
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    std::FILE* in = std::tmpfile();
    support::Error err = RunWith(p, {}, in, out);
    std::fclose(out);
    std::fclose(in);
    const std::string got(buf, len);
    std::free(buf);
    if (err || got.empty()) return -1;
    return std::stod(got);
}

// Milliseconds for `times` checks of the label's chain, or -1 when the run failed.
double checkMs(const std::string& label, int times, bool text) {
    const made& m = certificates();
    const std::string program = "print(checkTimes(\"a.example.test\", file(\"" + m.dir + "/" +
                                label + ".chain.pem\").read(), " +
                                m.manifest.at("scheme." + label) + ", \"" +
                                m.manifest.at("sig." + label) + "\", file(\"" + m.dir + "/" +
                                label + ".roots.pem\").read(), " + std::to_string(times) + "))\n";
    return runMs(program, text);
}

void Check(benchmark::State& state, const std::string& label, bool text) {
    const int times = text ? 3 : 200;
    double ms = 0;
    for (auto _ : state) {
        ms = checkMs(label, times, text);
        if (ms < 0) {
            state.SkipWithError("the check failed");
            return;
        }
        state.SetIterationTime(ms / 1000);
    }
    state.counters["ms/check"] = ms / times;
}

// The first check of a program reads the trusted authorities: Debian's bundle here.
void LoadRoots(benchmark::State& state) {
    double ms = 0;
    for (auto _ : state) {
        ms = runMs("print(rootsMs())\n", false);
        if (ms < 0) {
            state.SkipWithError("the roots didn't load");
            return;
        }
        state.SetIterationTime(ms / 1000);
    }
    state.counters["ms"] = ms;
}
BENCHMARK(LoadRoots)->UseManualTime()->Iterations(3);

BENCHMARK_CAPTURE(Check, rsa2048_natives, std::string("rsa2048"), false)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(Check, p256_natives, std::string("p256"), false)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(Check, rsa2048_text, std::string("rsa2048"), true)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(Check, p256_text, std::string("p256"), true)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace mivo::vm
