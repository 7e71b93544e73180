// Runs program-test archives: writes the archive's files into a fresh folder, runs mivo there
// with the archive's command, and compares standard output, standard error and the exit
// status with what the archive expects.
//
//   program_runner [--build | --build-once | --built-only | --run-only | --count | --windows]
//                  MIVO ARCHIVE...
//
// By default (and with --build) an archive whose command is `run` is also built with
// `mivo build`, and again with -memcheck, and each executable must give the same standard
// output, standard error and exit status (so no leak report either), unless the archive has
// a `skip build` section saying why not. --built-only runs only the two executables of the
// archives that build (for a second setting of the code generator). --build-once makes only one
// of the two builds of each archive, taking turns (for a slow, sanitized mivo). --run-only runs
// `mivo` alone.
// --count runs no program and only counts: the archives that run both ways (the compiler takes
// them, so an executable runs), those that the compiler refuses on both roads alike, and those
// that skip the build. A build that fails exactly as the run does passes only when the compiler
// refuses the program; such an archive never counts as run both ways.
//
// --windows runs no `mivo run`: every archive that runs both ways is built with
// `-target windows` and the executable runs under wine64, several archives side by side, with
// the same output, errors and status demanded. `objdump -p` of each executable must show no
// relocations and each DLL and function imported once, from the system DLLs the target uses. All
// run in one wine prefix: the one that MIVO_WINEPREFIX names (the test run makes it; a program of
// the runner's own keeps its session up while the archives run), or a fresh one made with `wineboot
// --init` and stopped with `wineserver -k` at the end. A failing archive is a failure: it is not
// run again. An archive that cannot run under Wine says why in a `skip windows` section (a program
// that reads a variable of the environment by name, say, which reads as empty on Windows). Under
// Wine a Linux program started as a child gets no pipes. An archive whose program talks to Linux
// peers names the programs it starts in a `windows peers` section, one a line; on Windows its
// program writes the arguments of a peer, one a line, to relay.args and starts
// `.\relay.exe` in its place, reading one line from it before anything else. The relay, a Windows
// build that the runner puts in the work folder, reads relay.args, says so with that line, and
// has a service of the runner start the peer on the Linux side, in the work folder, with its
// input a pipe that stays open while the relay lives (nothing is passed on to it: a built
// program waiting on its own input would hold up the copying); it copies the peer's output and
// errors to its own and ends when the peer ends, failing when the peer's status is not 0. A
// relay that goes kills its peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/txtar.h"

namespace fs = std::filesystem;
using mivo::tests::Archive;
using mivo::tests::Section;

namespace {

constexpr int kTimeoutSeconds = 120;
constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeAll(const fs::path& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << data;
    return static_cast<bool>(out);
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "\\ (no newline at end)");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A line diff of want against got, "-" for lines only wanted and "+" for lines only got.
std::string diff(const std::string& want, const std::string& got) {
    const auto a = splitLines(want), b = splitLines(got);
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

struct Outcome {
    std::string out, err;
    int status = -1;
    bool timedOut = false;
};

Outcome runIn(const fs::path& dir, const fs::path& io, const std::vector<std::string>& argv,
              const std::string* input) {
    const fs::path inPath = io / "stdin", outPath = io / "stdout", errPath = io / "stderr";
    writeAll(inPath, input ? *input : std::string());
    Outcome result;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    const timespec step{0, 2'000'000};
    for (long waited = 0;; waited += 2) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (waited > kTimeoutSeconds * 1000L) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        nanosleep(&step, nullptr);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    return result;
}

std::string sectionOr(const Archive& a, const char* name, const char* fallback) {
    const Section* s = a.find(name);
    return s ? s->body : std::string(fallback);
}

// How an archive runs: through `mivo run` and as a built executable, through mivo alone
// because it asks to skip the build, or through another command than `run`.
enum class Ways { Both, SkipBuild, Other };

Ways waysOf(const Archive& archive) {
    const auto words = splitWords(sectionOr(archive, "command", "run main.mivo"));
    // A sandboxed run has no built counterpart: `mivo build` refuses -sandbox.
    if (words.size() < 2 || words[0] != "run" || words[1].starts_with("-")) return Ways::Other;
    return archive.find("skip build") ? Ways::SkipBuild : Ways::Both;
}

// The relay that a Windows build under Wine starts in place of a Linux peer (see the top of the
// file). It sends the peer's arguments as "a N" and N bytes; the runner's service sends what
// the peer writes as "o N" or "e N" and N bytes, and "x S" with its exit status at the end.
constexpr const char* kRelaySource = R"(args: [byte] = file("relay.args").read()
print("ready")
c: tcp = tcp.connect("127.0.0.1", convert(file("relay.port").read().trim()))
c.timeout(600)
c.write("a ${len(args)}\n")
c.write(args)
going: bool = true
while going {
    head: str = c.line()
    n: int = convert(head.part(2, len(head)))
    if head.starts("o ") {
        text: str = c.read(n)
        stdout.write(text)
    } else if head.starts("e ") {
        text: str = c.read(n)
        stderr.write(text)
    } else {
        if n != 0 {
            throw error(100, "the peer ended with status ${n}")
        }
        going = false
    }
}
)";

// The relay's executable, built once by the Windows run.
std::string relayExe;

bool sendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// How much of text ends on a whole UTF-8 character, so the relay's texts never split one.
size_t wholeCharacters(const std::string& text) {
    size_t start = text.size();
    for (int back = 0; back < 4 && start > 0; back++) {
        const unsigned char c = text[--start];
        if ((c & 0xC0) != 0x80) {
            const int need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return int(text.size() - start) >= need ? text.size() : start;
        }
    }
    return text.size();
}

// Runs one listed peer for the relay on conn and sends it what the peer writes; never returns.
[[noreturn]] void servePeer(int conn, const fs::path& dir, const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) _exit(1);
    const pid_t peer = fork();
    if (peer == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], conn}) close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The input's write end stays open, unwritten, until the relay goes.
    close(in[0]), close(out[1]), close(err[1]);
    std::string pending[2];
    int ends[2] = {out[0], err[0]};
    alarm(kTimeoutSeconds + 60);
    int status = 0;
    bool ended = false;
    while (ends[0] >= 0 || ends[1] >= 0) {
        pollfd fds[3] = {{conn, POLLIN, 0}, {ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        const int ready = poll(fds, 3, ended ? 0 : 50);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A peer that ended is done once what it wrote is read, even while a child of its own
        // keeps its output open.
        if (ready == 0) {
            if (ended) break;
            ended = waitpid(peer, &status, WNOHANG) == peer;
            continue;
        }
        if (fds[0].revents) {
            char c;
            if (recv(conn, &c, 1, MSG_DONTWAIT) <= 0) {
                // The relay ended or was killed: so does its peer.
                kill(peer, SIGKILL);
                waitpid(peer, nullptr, 0);
                _exit(0);
            }
        }
        for (int i = 0; i < 2; i++) {
            if (ends[i] < 0 || !fds[i + 1].revents) continue;
            char buf[65536];
            const ssize_t n = read(ends[i], buf, sizeof buf);
            if (n <= 0) {
                close(ends[i]);
                ends[i] = -1;
            } else {
                pending[i].append(buf, size_t(n));
            }
            const size_t whole = ends[i] < 0 ? pending[i].size() : wholeCharacters(pending[i]);
            if (whole == 0) continue;
            const std::string frame =
                (i == 0 ? "o " : "e ") + std::to_string(whole) + "\n" + pending[i].substr(0, whole);
            pending[i].erase(0, whole);
            if (!sendAll(conn, frame)) {
                kill(peer, SIGKILL);
                waitpid(peer, nullptr, 0);
                _exit(0);
            }
        }
    }
    for (int i = 0; i < 2; i++) {
        if (!pending[i].empty())
            sendAll(conn,
                    (i == 0 ? "o " : "e ") + std::to_string(pending[i].size()) + "\n" + pending[i]);
    }
    if (!ended) waitpid(peer, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sendAll(conn, "x " + std::to_string(code) + "\n");
    _exit(0);
}

// The arguments a relay sends ("a N" and N bytes, one a line), or none when it sends no such
// thing within the time of a run.
std::vector<std::string> relayArguments(int conn) {
    std::string got;
    for (int waited = 0; waited < kTimeoutSeconds * 10;) {
        if (const size_t feed = got.find('\n');
            feed != std::string::npos && got.starts_with("a ")) {
            const size_t n = std::strtoul(got.c_str() + 2, nullptr, 10);
            if (got.size() >= feed + 1 + n) {
                std::vector<std::string> argv;
                std::istringstream lines(got.substr(feed + 1, n));
                for (std::string line; std::getline(lines, line);) argv.push_back(line);
                return argv;
            }
        }
        pollfd fd{conn, POLLIN, 0};
        if (poll(&fd, 1, 100) == 0) {
            waited++;
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0 || got.size() > 65536) break;
        got.append(buf, size_t(n));
    }
    return {};
}

// Starts the service that runs the peers the relays ask for, one per connection, if the archive
// lists their programs; its process group holds the peers. Its port is in relay.port in the
// work folder. The service's process id, or -1.
pid_t startPeerService(const fs::path& dir, const std::string& listing) {
    const std::vector<std::string> programs = splitWords(listing);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        !writeAll(dir / "relay.port", std::to_string(ntohs(at.sin_port)) + "\n")) {
        if (listener >= 0) close(listener);
        return -1;
    }
    const pid_t service = fork();
    if (service == 0) {
        setpgid(0, 0);
        // Nothing of the worker's stays open in the service or its peers: the run waits for the
        // end of the workers' pipe.
        for (int fd = 3; fd < 1024; fd++) {
            if (fd != listener) close(fd);
        }
        // Bounded even if the runner never stops it.
        alarm(kTimeoutSeconds + 60);
        for (;;) {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EINTR) continue;
                _exit(1);
            }
            if (fork() == 0) {
                close(listener);
                const std::vector<std::string> argv = relayArguments(conn);
                if (argv.empty() ||
                    std::find(programs.begin(), programs.end(), argv[0]) == programs.end()) {
                    const std::string why = "the archive lists no such windows peer: " +
                                            (argv.empty() ? "(none)" : argv[0]) + "\n";
                    sendAll(conn, "e " + std::to_string(why.size()) + "\n" + why + "x 1\n");
                    _exit(0);
                }
                servePeer(conn, dir, argv);
            }
            close(conn);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }
    close(listener);
    if (service > 0) setpgid(service, service);
    return service;
}

// Ends the service and every peer still running.
void stopPeerService(pid_t service) {
    kill(-service, SIGKILL);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
}

// The DLLs a built Windows program may import from (bcrypt.dll: the generator asked when the
// system's secure random bytes are refused).
constexpr const char* kWindowsDlls[] = {"kernel32.dll",
                                        "shell32.dll",
                                        "advapi32.dll",
                                        "bcrypt.dll",
                                        "crypt32.dll",
                                        "ws2_32.dll",
                                        "api-ms-win-core-synch-l1-2-0.dll"};

// What `objdump -p` shows wrong in a built Windows executable: relocations, a DLL or function
// imported twice, a DLL outside the list. Empty when it shows nothing wrong or cannot be run.
std::string peFaults(const fs::path& dir, const fs::path& io, const std::string& exe) {
    const Outcome dump = runIn(dir, io, {"/usr/bin/objdump", "-p", exe}, nullptr);
    if (dump.status == 127) return {};
    if (dump.status != 0) return "objdump -p failed:\n" + dump.err;
    std::string faults;
    if (dump.out.find("\n\trelocations stripped\n") == std::string::npos)
        faults += "the executable may be relocated\n";
    if (dump.out.find("Entry 5 0000000000000000 00000000 Base Relocation") == std::string::npos)
        faults += "the executable has base relocations\n";
    std::vector<std::string> dlls, functions;
    std::string dll;
    for (const std::string& line : splitLines(dump.out)) {
        if (const size_t at = line.find("DLL Name: "); at != std::string::npos) {
            dll = line.substr(at + 10);
            if (std::find(dlls.begin(), dlls.end(), dll) != dlls.end())
                faults += dll + " is imported twice\n";
            if (std::find(std::begin(kWindowsDlls), std::end(kWindowsDlls), dll) ==
                std::end(kWindowsDlls))
                faults += "imports from " + dll + "\n";
            dlls.push_back(dll);
        } else if (line.empty()) {
            dll.clear();
        } else if (!dll.empty() && line.size() > 2 && line[0] == '\t' && isxdigit(line[1])) {
            const std::string function = dll + ": " + line.substr(line.find_last_of(' ') + 1);
            if (std::find(functions.begin(), functions.end(), function) != functions.end())
                faults += function + " is imported twice\n";
            functions.push_back(function);
        }
    }
    if (functions.empty()) faults += "objdump -p shows no imports\n";
    return faults.empty() ? faults : "objdump -p of the Windows build:\n" + faults;
}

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
Ran runArchive(const std::string& mivo, const fs::path& archivePath, bool buildToo, bool builtOnly,
               bool windows = false, Builds builds = Builds::Both, bool compileOnly = false) {
    const Archive archive = mivo::tests::ParseArchive(readAll(archivePath));
    static const char* kSpecial[] = {"command",    "stdout",       "stderr",
                                     "status",     "args",         "stdin",
                                     "skip build", "skip windows", "windows peers"};
    char templ[] = "/tmp/mivo-program-XXXXXX";
    if (!mkdtemp(templ)) return {std::string("cannot make a temporary folder: ") + strerror(errno)};
    const fs::path root = templ, dir = root / "work", io = root / "io";
    fs::create_directories(dir);
    fs::create_directories(io);
    for (const Section& s : archive.sections) {
        bool special = false;
        for (const char* name : kSpecial) special = special || s.name == name;
        if (!special && !writeAll(dir / s.name, s.body)) return {"cannot write " + s.name};
    }
    std::vector<std::string> argv = {mivo};
    for (const std::string& w : splitWords(sectionOr(archive, "command", "run main.mivo")))
        argv.push_back(w);
    if (const Section* args = archive.find("args")) {
        for (const std::string& line : splitLines(args->body)) argv.push_back(line);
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
    const std::string wantOut = sectionOr(archive, "stdout", "");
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
        return argv.size() >= 3 && runIn(dir, io, {mivo, "ir", argv[2]}, nullptr).status != 0;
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
        failures = check("mivo" + command, runIn(dir, io, argv, input ? &input->body : nullptr));
    }

    if (windows && waysOf(archive) == Ways::Both && !archive.find("skip windows") &&
        argv.size() >= 3) {
        const std::string exePath = (io / "built.exe").string();
        const Outcome built =
            runIn(dir, io, {mivo, "build", "-target", "windows", argv[2], "-o", exePath}, nullptr);
        const Section* peers = archive.find("windows peers");
        if (built.status != 0 || !built.err.empty()) {
            if (!check("", built).empty() || !refused())
                failures += "mivo build -target windows failed:\n" + built.err + built.out;
        } else if (const std::string faults = peFaults(dir, io, exePath); !faults.empty()) {
            failures += faults;
        } else if (peers && !fs::copy_file(relayExe, dir / "relay.exe", ec)) {
            failures += "cannot copy the relay: " + ec.message() + "\n";
        } else {
            const pid_t service = peers ? startPeerService(dir, peers->body) : 0;
            if (service < 0) {
                failures += "cannot start the service of the windows peers\n";
            } else {
                std::vector<std::string> exe = {kWine, exePath};
                exe.insert(exe.end(), argv.begin() + 3, argv.end());
                failures += check("built for windows, under wine",
                                  runIn(dir, io, exe, input ? &input->body : nullptr));
                if (service > 0) stopPeerService(service);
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
            const Outcome built = runIn(dir, io, build, nullptr);
            const std::string how = memcheck ? "built with -memcheck" : "built";
            if (built.status != 0 || !built.err.empty()) {
                // A program that does not compile fails to build with the same message.
                if (check("", built).empty() && refused()) break;
                failures += "mivo build failed (" + how + "):\n" + built.err + built.out;
                break;
            }
            std::vector<std::string> exe = {exePath};
            exe.insert(exe.end(), argv.begin() + 3, argv.end());
            failures += check(how, runIn(dir, io, exe, input ? &input->body : nullptr));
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

// Runs a command to its end; whether it exited with status 0.
bool runToEnd(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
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
        if (!runToEnd({kWineServer, "-p"}) || !runToEnd({kWine, "wineboot", "--init"})) {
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
            (writeAll(relayDir / "relay.mivo", kRelaySource),
             runIn(relayDir, relayDir,
                   {mivo, "build", "-target", "windows", "relay.mivo", "-o", relayExe}, nullptr));
        built.status != 0) {
        std::fprintf(stderr, "program_runner: cannot build the relay:\n%s%s", built.err.c_str(),
                     built.out.c_str());
        return 1;
    }
    int windows = 0, skipped = 0;
    for (const std::string& a : archives) {
        const Archive archive = mivo::tests::ParseArchive(readAll(a));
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
        runToEnd({kWineServer, "-k"});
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
        } else {
            std::fprintf(stderr, "program_runner: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (argc < first + 2) {
        std::fprintf(stderr,
                     "usage: program_runner [--build | --build-once | --built-only | --run-only | "
                     "--count | "
                     "--windows] MIVO "
                     "ARCHIVE...\n");
        return 2;
    }
    const std::string mivo = fs::absolute(argv[first]).string();
    if (windows) return runWindows(mivo, std::vector<std::string>(argv + first + 1, argv + argc));
    // "Both ways" counts only the archives whose built executable ran; --count asks the
    // compiler which of them it takes, which is what makes an executable.
    int failed = 0, both = 0, skipped = 0, refused = 0;
    std::vector<std::string> toCompile;
    for (int i = first + 1; i < argc; i++) {
        const Ways ways = waysOf(mivo::tests::ParseArchive(readAll(argv[i])));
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
