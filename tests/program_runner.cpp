// The runner of the program-test archives: the modes, the sections and how to run one archive
// are in tests/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pe_imports.h"
#include "tests/ports.h"
#include "tests/process.h"
#include "tests/txtar.h"
#include "tests/windows_relay.h"

namespace fs = std::filesystem;
using namespace mivo::tests;

namespace {

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// A run that failed and wrote nothing at all, as wine does when it fails before the program.
bool silentFailure(const Outcome& r) {
    return !r.timedOut && r.status != 0 && r.out.empty() && r.err.empty();
}

// A line diff of want against got, "-" for lines only wanted and "+" for lines only got.
std::string diff(const std::string& want, const std::string& got) {
    const auto a = SplitLines(want), b = SplitLines(got);
    const size_t n = a.size(), m = b.size();
    std::ostringstream out;
    if (n * m > 4'000'000) {
        out << "(outputs too large to diff: " << n << " lines wanted, " << m << " got)\n";
        return out.str();
    }
    std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
    }
    size_t i = 0, j = 0, shown = 0;
    while ((i < n || j < m) && shown < 200) {
        if (i < n && j < m && a[i] == b[j]) {
            out << "  " << a[i] << "\n";
            i++, j++;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out << "+ " << b[j++] << "\n";
        } else {
            out << "- " << a[i++] << "\n";
        }
        shown++;
    }
    if (i < n || j < m) out << "  ...\n";
    return out.str();
}

std::string sectionOr(const Archive& a, const char* name, const char* fallback) {
    const Section* s = a.find(name);
    return s ? s->body : std::string(fallback);
}

// How an archive runs: through `mivo run` and as a built executable, through mivo alone
// because it asks to skip the build, or through another command than `run`.
enum class Ways { Both, SkipBuild, Other };

Ways waysOf(const Archive& archive) {
    const auto words = SplitWords(sectionOr(archive, "command", "run main.mivo"));
    // A sandboxed run has no built counterpart: `mivo build` refuses -sandbox.
    if (words.size() < 2 || words[0] != "run" || words[1].starts_with("-")) return Ways::Other;
    return archive.find("skip build") ? Ways::SkipBuild : Ways::Both;
}

// The relay's executable, built once by the Windows run.
std::string relayExe;

// Which of the two builds of an archive to make: both, or only one of them.
enum class Builds { Both, PlainOnly, MemcheckOnly };

// What running an archive gave: the failure report, empty when it passed, and whether an
// executable that mivo built ran.
struct Ran {
    std::string failures;
    bool executable = false;
};

// Runs one archive. With compileOnly it runs nothing but `mivo ir` of the archive's main file
// and tells, through executable, whether the compiler takes the program.
// Whether the archives run at the sizes of their `small args` sections (the sanitized suite).
bool smallSizes = false;

Ran runArchive(const std::string& mivo, const fs::path& archivePath, bool buildToo, bool builtOnly,
               bool windows = false, Builds builds = Builds::Both, bool compileOnly = false) {
    Archive archive = mivo::tests::ParseArchive(ReadAll(archivePath));
    // An archive that serves on a loopback port takes one handed out for this run.
    HeldPort port;
    for (const Section& s : archive.sections) {
        if (s.body.find(kPortPlaceholder) == std::string::npos) continue;
        if (std::string why = port.Take(); !why.empty()) return {why + "\n"};
        for (Section& each : archive.sections) each.body = WithPort(each.body, port.Port());
        break;
    }
    static const char* kSpecial[] = {"command",      "stdout",        "stderr",     "status",
                                     "args",         "stdin",         "skip build", "skip windows",
                                     "windows peers", "small args", "small stdout"};
    char templ[] = "/tmp/mivo-program-XXXXXX";
    if (!mkdtemp(templ)) return {std::string("cannot make a temporary folder: ") + strerror(errno)};
    const fs::path root = templ, dir = root / "work", io = root / "io";
    fs::create_directories(dir);
    fs::create_directories(io);
    for (const Section& s : archive.sections) {
        bool special = false;
        for (const char* name : kSpecial) special = special || s.name == name;
        if (!special && !WriteAll(dir / s.name, s.body)) return {"cannot write " + s.name};
    }
    std::vector<std::string> argv = {mivo};
    for (const std::string& w : SplitWords(sectionOr(archive, "command", "run main.mivo")))
        argv.push_back(w);
    // A test of how a cost grows runs at a smaller size in the slow sanitized build, through
    // arguments of its own, and expects the output of that size.
    const Section* smallArgs = smallSizes ? archive.find("small args") : nullptr;
    if (const Section* args = smallArgs ? smallArgs : archive.find("args")) {
        for (const std::string& line : SplitLines(args->body)) argv.push_back(line);
    }
    // Input that ends without a line feed ends its section with this marker line.
    Section stdinSection;
    const Section* input = archive.find("stdin");
    if (input) {
        stdinSection = *input;
        const std::string marker = "\n\\ (no newline at end)\n";
        std::string& body = stdinSection.body;
        if (body.size() >= marker.size() && body.ends_with(marker)) {
            body.resize(body.size() - marker.size());
        }
        input = &stdinSection;
    }
    const Section* smallOut = smallArgs ? archive.find("small stdout") : nullptr;
    const std::string wantOut = smallOut ? smallOut->body : sectionOr(archive, "stdout", "");
    const std::string wantErr = sectionOr(archive, "stderr", "");
    const int wantStatus = std::atoi(sectionOr(archive, "status", "0").c_str());

    // Compares one way of running with what the archive expects.
    auto check = [&](const std::string& how, const Outcome& got) {
        std::ostringstream report;
        if (got.timedOut) report << "timed out after " << kTimeoutSeconds << " s\n";
        if (got.status != wantStatus) {
            report << "exit status: want " << wantStatus << ", got " << got.status << "\n";
        }
        if (got.out != wantOut)
            report << "stdout differs (- want, + got):\n" << diff(wantOut, got.out);
        if (got.err != wantErr)
            report << "stderr differs (- want, + got):\n" << diff(wantErr, got.err);
        if (report.str().empty()) return std::string();
        return how + " in " + dir.string() + "\n" + report.str();
    };
    // Whether the compiler refuses the program: a build that fails exactly as the run does is
    // a pass only then, since a run-time failure needs an executable to show it.
    auto refused = [&] {
        return argv.size() >= 3 && RunIn(dir, io, {mivo, "ir", argv[2]}, nullptr).status != 0;
    };
    std::error_code ec;
    if (compileOnly) {
        Ran r;
        r.executable = argv.size() >= 3 && !refused();
        fs::remove_all(root, ec);
        return r;
    }
    std::string command;
    for (size_t i = 1; i < argv.size(); i++) command += " " + argv[i];
    std::string failures;
    bool executable = false;
    if (!builtOnly && !windows) {
        failures = check("mivo" + command, RunIn(dir, io, argv, input ? &input->body : nullptr));
    }

    if (windows && waysOf(archive) == Ways::Both && !archive.find("skip windows") &&
        argv.size() >= 3) {
        const std::string exePath = (io / "built.exe").string();
        const Outcome built =
            RunIn(dir, io, {mivo, "build", "-target", "windows", argv[2], "-o", exePath}, nullptr);
        const Section* peers = archive.find("windows peers");
        if (built.status != 0 || !built.err.empty()) {
            if (!check("", built).empty() || !refused())
                failures += "mivo build -target windows failed:\n" + built.err + built.out;
        } else if (const std::string faults = PeFaults(dir, io, exePath); !faults.empty()) {
            failures += faults;
        } else if (peers && !fs::copy_file(relayExe, dir / "relay.exe", ec)) {
            failures += "cannot copy the relay: " + ec.message() + "\n";
        } else {
            pid_t service = peers ? StartPeerService(dir, peers->body) : 0;
            if (service < 0) {
                failures += "cannot start the service of the windows peers\n";
            } else {
                std::vector<std::string> exe = {kWine, exePath};
                exe.insert(exe.end(), argv.begin() + 3, argv.end());
                Outcome ran = RunIn(dir, io, exe, input ? &input->body : nullptr);
                // On a loaded machine wine now and then fails before the program starts: it
                // ends with an error status and writes nothing at all. A program that really
                // ends so does it again. Peers begin anew for each try: the service and every
                // peer it started end, and a new service starts.
                for (int again = 0; again < 2 && service >= 0 && silentFailure(ran); again++) {
                    usleep(200000);
                    if (peers) {
                        StopPeerService(service);
                        service = StartPeerService(dir, peers->body);
                        if (service < 0) break;
                    }
                    ran = RunIn(dir, io, exe, input ? &input->body : nullptr);
                }
                if (service < 0) failures += "cannot start the service of the windows peers\n";
                failures += check("built for windows, under wine", ran);
                if (service > 0) StopPeerService(service);
                executable = true;
            }
        }
    } else if (!windows && buildToo && waysOf(archive) == Ways::Both && argv.size() >= 3) {
        // The executable lies outside the work folder, so the program finds only its files.
        const std::string exePath = (io / "built").string();
        for (const bool memcheck : {false, true}) {
            if (builds == (memcheck ? Builds::PlainOnly : Builds::MemcheckOnly)) continue;
            std::vector<std::string> build = {mivo, "build"};
            if (memcheck) build.push_back("-memcheck");
            build.insert(build.end(), {argv[2], "-o", exePath});
            const Outcome built = RunIn(dir, io, build, nullptr);
            const std::string how = memcheck ? "built with -memcheck" : "built";
            if (built.status != 0 || !built.err.empty()) {
                // A program that does not compile fails to build with the same message.
                if (check("", built).empty() && refused()) break;
                failures += "mivo build failed (" + how + "):\n" + built.err + built.out;
                break;
            }
            std::vector<std::string> exe = {exePath};
            exe.insert(exe.end(), argv.begin() + 3, argv.end());
            failures += check(how, RunIn(dir, io, exe, input ? &input->body : nullptr));
            executable = true;
        }
    }
    if (!failures.empty()) return {failures, executable};
    fs::remove_all(root, ec);
    return {{}, executable};
}

// A stable bit from a file's name, the same on every run and machine.
bool nameParity(const fs::path& path) {
    uint32_t h = 2166136261u;
    for (const unsigned char c : path.filename().string()) h = (h ^ c) * 16777619u;
    return (h >> 7) & 1;
}

// Starts a wine program in the prefix with no standard input or output of any test (input,
// when not -1, is its standard input): the first program of a server's session starts the
// session's services, which take its handles with them. The process id, or -1.
pid_t startQuietly(const std::vector<std::string>& argv, int input) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        dup2(input >= 0 ? input : null, 0), dup2(null, 1), dup2(null, 2);
        ExecOrExit(argv);
    }
    return pid;
}

// The archives as Windows builds under wine, in workers side by side; the exit status.
int runWindows(const std::string& mivo, const std::vector<std::string>& archives) {
    std::string prefix;
    if (const char* given = std::getenv("MIVO_WINEPREFIX")) prefix = given;
    const bool own = prefix.empty();
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // In the C locale Wine mangles arguments that are not ASCII.
    setenv("LANG", "C.UTF-8", 1);
    if (own) {
        char templ[] = "/tmp/mivo-wine-XXXXXX";
        if (!mkdtemp(templ)) return std::perror("program_runner: no wine prefix"), 1;
        prefix = templ;
        setenv("WINEPREFIX", prefix.c_str(), 1);
        // A server that stays up spares each program starting one.
        if (!RunToEnd({kWineServer, "-p"}) || !RunToEnd({kWine, "wineboot", "--init"})) {
            std::fprintf(stderr, "program_runner: wineboot --init failed\n");
            return 1;
        }
    }
    setenv("WINEPREFIX", prefix.c_str(), 1);
    // The test run's prefix has a server that ends once no program has run in it for a while,
    // and a server that a program starts again (Debian's wineserver runs with -p0) ends as soon
    // as none runs: on a loaded machine, every moment with all workers building would end the
    // session, and the next program would start it again, waiting for its services and handing
    // them its own output. A program that waits for the end of its input keeps the session up
    // until the last worker is done; one more that ends at once waits for the session's start.
    int keepAlive[2] = {-1, -1};
    pid_t keeper = -1;
    if (!own && pipe2(keepAlive, O_CLOEXEC) == 0) {
        keeper = startQuietly({kWine, "C:\\windows\\system32\\cmd.exe", "/c", "set /p x="},
                              keepAlive[0]);
        close(keepAlive[0]);
        if (const pid_t first =
                startQuietly({kWine, "C:\\windows\\system32\\cmd.exe", "/c", "exit"}, -1);
            first > 0)
            waitpid(first, nullptr, 0);
    }
    // The relay for the archives with Linux peers, built once for every worker.
    char relayTempl[] = "/tmp/mivo-relay-XXXXXX";
    if (!mkdtemp(relayTempl)) return std::perror("program_runner: no folder for the relay"), 1;
    const fs::path relayDir = relayTempl;
    relayExe = (relayDir / "relay.exe").string();
    if (const Outcome built =
            (WriteAll(relayDir / "relay.mivo", kRelaySource),
             RunIn(relayDir, relayDir,
                   {mivo, "build", "-target", "windows", "relay.mivo", "-o", relayExe}, nullptr));
        built.status != 0) {
        std::fprintf(stderr, "program_runner: cannot build the relay:\n%s%s", built.err.c_str(),
                     built.out.c_str());
        return 1;
    }
    int windows = 0, skipped = 0;
    for (const std::string& a : archives) {
        const Archive archive = mivo::tests::ParseArchive(ReadAll(a));
        if (waysOf(archive) == Ways::Both && archive.find("skip windows")) skipped++;
    }
    // Each worker sends back how many Windows executables it ran.
    int ranPipe[2];
    if (pipe(ranPipe) != 0) return std::perror("program_runner: no pipe"), 1;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const int jobs = int(std::clamp<long>(cpus, 2, 8));
    std::vector<pid_t> workers;
    for (int w = 0; w < jobs; w++) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ranPipe[0]);
            int failed = 0, ran = 0;
            for (size_t i = size_t(w); i < archives.size(); i += size_t(jobs)) {
                const Ran r = runArchive(mivo, archives[i], false, false, true);
                ran += r.executable;
                const std::string& report = r.failures;
                if (report.empty()) continue;
                failed++;
                const std::string text = "FAIL " + archives[i] + "\n" + report + "\n";
                fwrite(text.data(), 1, text.size(), stdout);
                fflush(stdout);
            }
            if (write(ranPipe[1], &ran, sizeof ran) != sizeof ran) failed++;
            _exit(std::min(failed, 250));
        }
        workers.push_back(pid);
    }
    close(ranPipe[1]);
    for (int ran = 0; read(ranPipe[0], &ran, sizeof ran) == sizeof ran;) windows += ran;
    close(ranPipe[0]);
    int failed = 0;
    for (pid_t pid : workers) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (keepAlive[1] >= 0) close(keepAlive[1]);
    // It ends at the end of its input; one that has not within 30 s is stopped.
    for (int waited = 0; keeper > 0 && waitpid(keeper, nullptr, WNOHANG) == 0; waited++) {
        if (waited == 300) {
            kill(keeper, SIGKILL);
            waitpid(keeper, nullptr, 0);
            break;
        }
        const timespec step{0, 100'000'000};
        nanosleep(&step, nullptr);
    }
    std::error_code ec;
    fs::remove_all(relayDir, ec);
    if (own) {
        RunToEnd({kWineServer, "-k"});
        fs::remove_all(prefix, ec);
    }
    std::printf("windows: %d archives run as Windows builds under wine, %d skip windows\n", windows,
                skipped);
    std::printf("%d passed, %d failed\n", int(archives.size()) - failed, failed);
    return failed ? 1 : 0;
}

// How many of the archives the compiler takes, asked in workers side by side.
int compiledInWorkers(const std::string& mivo, const std::vector<std::string>& archives) {
    const int jobs = int(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 8));
    int ranPipe[2];
    if (pipe(ranPipe) != 0) return std::perror("program_runner: no pipe"), 0;
    std::vector<pid_t> workers;
    for (int w = 0; w < jobs; w++) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ranPipe[0]);
            int compiled = 0;
            for (size_t i = size_t(w); i < archives.size(); i += size_t(jobs)) {
                compiled += runArchive(mivo, archives[i], false, false, false, Builds::Both, true)
                                .executable;
            }
            _exit(write(ranPipe[1], &compiled, sizeof compiled) == sizeof compiled ? 0 : 1);
        }
        workers.push_back(pid);
    }
    close(ranPipe[1]);
    int total = 0;
    for (int n = 0; read(ranPipe[0], &n, sizeof n) == sizeof n;) total += n;
    close(ranPipe[0]);
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool buildToo = true, countOnly = false, builtOnly = false, windows = false, once = false;
    for (; first < argc && std::string(argv[first]).starts_with("--"); first++) {
        const std::string flag = argv[first];
        if (flag == "--build") {
            buildToo = true;
        } else if (flag == "--build-once") {
            buildToo = once = true;
        } else if (flag == "--built-only") {
            buildToo = builtOnly = true;
        } else if (flag == "--run-only") {
            buildToo = false;
        } else if (flag == "--windows") {
            windows = true;
        } else if (flag == "--count") {
            countOnly = true;
        } else if (flag == "--small") {
            smallSizes = true;
        } else {
            std::fprintf(stderr, "program_runner: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (argc < first + 2) {
        std::fprintf(stderr,
                     "usage: program_runner [--build | --build-once | --built-only | --run-only | "
                     "--count | --windows] [--small] MIVO ARCHIVE...\n");
        return 2;
    }
    const std::string mivo = fs::absolute(argv[first]).string();
    if (windows) return runWindows(mivo, std::vector<std::string>(argv + first + 1, argv + argc));
    // "Both ways" counts only the archives whose built executable ran; --count asks the
    // compiler which of them it takes, which is what makes an executable.
    int failed = 0, both = 0, skipped = 0, refused = 0;
    std::vector<std::string> toCompile;
    for (int i = first + 1; i < argc; i++) {
        const Ways ways = waysOf(mivo::tests::ParseArchive(ReadAll(argv[i])));
        if (ways == Ways::SkipBuild) skipped++;
        if (countOnly) {
            if (ways == Ways::Both && buildToo) toCompile.push_back(argv[i]);
            continue;
        }
        if (builtOnly && ways != Ways::Both) continue;
        // One build per archive, plain or -memcheck by the archive's name (each archive is a
        // test of its own), so a sanitized mivo still generates both kinds of code without
        // doing each twice.
        const Builds builds = !once                 ? Builds::Both
                              : nameParity(argv[i]) ? Builds::PlainOnly
                                                    : Builds::MemcheckOnly;
        const Ran ran = runArchive(mivo, argv[i], buildToo, builtOnly, false, builds);
        const std::string& report = ran.failures;
        if (ways == Ways::Both && buildToo) (ran.executable ? both : refused)++;
        if (!report.empty()) {
            failed++;
            std::printf("FAIL %s\n%s\n", argv[i], report.c_str());
        }
    }
    if (countOnly) {
        both = compiledInWorkers(mivo, toCompile);
        refused = int(toCompile.size()) - both;
    }
    const int total = argc - first - 1;
    std::printf(
        "programs: %d archives, %d run both ways (mivo run and built), %d refused by the compiler "
        "both ways, %d skip the build\n",
        total, both, refused, skipped);
    if (countOnly) return 0;
    std::printf("%d passed, %d failed\n", total - failed, failed);
    return failed ? 1 : 0;
}
