// The test runner: finds the test files, compiles each test as a program of its own (the test
// file, the file it tests and a call of the test) and runs it in the interpreter or as a built
// executable, printing one line per test and a summary.
#include "mivo/runtests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "ast/ast.h"
#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "mivo/frontend.h"
#include "parser/parser.h"
#include "support/files.h"
#include "support/format.h"
#include "support/path.h"
#include "vm/vm.h"

namespace mivo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestSuffix = "_test.mivo";

// How long one test may run. A test still running then fails and is stopped, so that a test
// that hangs holds up neither the run nor the tests after it.
constexpr std::chrono::seconds kTestTimeLimit{10};

// Both ways of running a test use this text, so a timeout reads the same in the interpreter and in
// a built executable.
std::string timeLimitMessage() {
    return support::Format("the test ran longer than its time limit of %d seconds and was stopped",
                           static_cast<int>(kTestTimeLimit.count()));
}

// Answers two questions at once: the result is true only for a folder, while *exists is set for
// whatever stat can reach. Callers that only want to know whether a path is there ignore the
// result. A stat that fails for another reason, such as a refused permission, also counts as not
// there.
bool isFolder(const std::string& path, bool* exists) {
    struct stat st {};
    *exists = ::stat(path.c_str(), &st) == 0;
    return *exists && S_ISDIR(st.st_mode);
}

void write(std::FILE* out, std::string_view text) {
    // The length is passed along because a view need not end in a zero byte, and a test's output
    // may contain some.
    std::fwrite(text.data(), 1, text.size(), out);
}

// Prints the text as lines after the prefix; line breaks at its end are dropped first.
void indented(std::FILE* out, std::string_view prefix, std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Empty text still prints one line holding just the prefix, and empty lines in the middle are
    // kept: "a\n\nb" gives three lines.
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        const std::string_view piece =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        write(out, prefix);
        write(out, piece);
        write(out, "\n");
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

void report(std::FILE* out, std::string_view status, std::string_view name, std::string message,
            std::string_view output) {
    write(out, support::Format("  %s  %s\n", status, name));
    if (!message.empty()) {
        // Only the first occurrence is cut, wherever it stands, so "3:1: runtime error: bad index"
        // becomes "3:1: bad index".
        static constexpr std::string_view kRuntime = "runtime error: ";
        if (const size_t at = message.find(kRuntime); at != std::string::npos) {
            message.erase(at, kRuntime.size());
        }
        indented(out, "        ", message);
    }
    // RunTests passes no output for a test that passed, so what a test printed appears only beside
    // a failure.
    if (!output.empty()) {
        write(out, "        it printed:\n");
        indented(out, "        | ", output);
    }
}

std::string compileError(const std::string& path, const support::Error& err) {
    // The file in a FileError is relative to the test file's folder, so it is joined to that
    // folder to give a path usable from where the runner was started. For "src/cart_test.mivo" and
    // an error in "lib/u.mivo", the line begins with "src/lib/u.mivo:".
    if (const auto* fileErr = err.As<lexer::FileError>()) {
        if (const lexer::Error* inner = fileErr->Inner()) {
            return support::JoinPath(support::PathDir(path), fileErr->File) + ":" +
                   inner->Message();
        }
    }
    if (const auto* posErr = err.As<lexer::Error>()) return path + ":" + posErr->Message();
    return err.Message();
}

// The whole contents of an open stream, from its start.
std::string readBack(std::FILE* f) {
    std::string data;
    // The stream was just written to. What is still in its buffer has to go out, and the position
    // go back to the start, before it can be read.
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    return data;
}

struct Outcome {
    // This alone decides the verdict; the output is only shown.
    std::string failure;  // empty when the test passed
    std::string output;
};

// Runs the program in the interpreter and stops it once it has run for the time limit.
support::Error runLimited(const ir::Program& program, std::FILE* input, std::FILE* output) {
    // The watching thread uses these locals by reference, so it has to be joined before the
    // function returns.
    vm::Stopper stopper;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watch;
    // A thread that can't be started makes the constructor throw. Caught here, it fails this one
    // test instead of ending the whole run.
    try {
        watch = std::thread([&] {
            std::unique_lock<std::mutex> g(mu);
            // wait_for gives false only if the limit passes with done still false. The condition
            // is tested before the first wait too, so a program that ends before the watcher
            // starts waiting is not missed, and a wake-up without cause does not stop the test.
            if (!cv.wait_for(g, kTestTimeLimit, [&] { return done; })) stopper.Stop();
        });
    } catch (const std::system_error& e) {
        return support::NewError(support::Format(
            "cannot time the test: the system refused a new thread (%s)", e.what()));
    }
    // The program runs on the calling thread; the other one only watches the clock.
    support::Error err = vm::RunWith(program, {}, input, output, stopper);
    {
        // Setting done under the lock keeps the change from falling between the watcher's test of
        // it and its sleep, where the notification would be lost and the join would wait out the
        // limit.
        std::lock_guard<std::mutex> g(mu);
        done = true;
    }
    cv.notify_all();
    // Needed even after a quick run: destroying a thread that was not joined ends the process.
    watch.join();
    return err;
}

// Runs the test in the interpreter in the test file's folder, which it goes back out of
// whatever happens.
Outcome runVM(const ir::Program& program, const std::string& folder) {
    std::error_code ec;
    // The working folder belongs to the whole process, so tests run this way have to go one at a
    // time.
    const fs::path before = fs::current_path(ec);
    if (ec) return {ec.message(), ""};
    fs::current_path(folder, ec);
    if (ec) return {ec.message(), ""};
    // The input file is empty, so a test that reads its input meets the end at once instead of
    // waiting at the terminal. Both files vanish when they are closed.
    std::FILE* input = std::tmpfile();
    std::FILE* output = std::tmpfile();
    Outcome result;
    if (!input || !output) {
        result.failure = std::strerror(errno);
    } else {
        const support::Error err = runLimited(program, input, output);
        if (err.As<vm::Stopped>()) {
            result.failure = timeLimitMessage();
        } else if (const auto* runtime = err.As<vm::RuntimeError>()) {
            result.failure = runtime->Msg;
        } else if (err) {
            result.failure = err.Message();
        }
        // Read after a failure or a timeout too, so the report can show how far the test came.
        result.output = readBack(output);
    }
    if (input) std::fclose(input);
    if (output) std::fclose(output);
    // RunTests may hold relative paths for the files still to come, and they only work from the
    // folder it started in. Failing to return counts as a failure of the test, unless it already
    // has one.
    fs::current_path(before, ec);
    if (ec && result.failure.empty()) result.failure = ec.message();
    return result;
}

std::string trimLineBreaks(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A temporary folder that goes away with everything in it.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        // An empty path means there is nothing to remove.
        if (path.empty()) return;
        std::error_code ec;
        // The form with an error code does not throw when a removal fails, which matters in a
        // destructor.
        fs::remove_all(path, ec);
    }
};

// Runs an executable with no arguments and no input in the folder; its standard output and
// standard error go to files of their own.
struct Exit {
    std::string failure;  // why it could not run, or how it ended when not with status 0
    // Stays -1 when the program never started, was stopped for time or ended by a signal.
    int status = -1;
    bool timedOut = false;
};

// Waits for the child to end, for at most the time limit; false when it was killed instead.
bool waitLimited(pid_t pid, int* status) {
    using clock = std::chrono::steady_clock;
    // A steady clock keeps the limit right when the system's time is changed during a test.
    const clock::time_point deadline = clock::now() + kTestTimeLimit;
    // The pause doubles from 200 microseconds (400, 800 and so on) up to 20 milliseconds. A short
    // test is noticed almost at once, while a long one costs few wake-ups.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        // With WNOHANG the call gives 0 while the child still runs, which leads on to the deadline
        // check and another pause.
        const pid_t got = ::waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return true;
        if (clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // The negative pid above reaches the child's whole group; the plain one covers a child that
    // has not made its group yet. SIGKILL can't be caught, so this wait may block: it collects the
    // ended child, and is repeated when a signal interrupts it.
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

Exit runIn(const std::string& exe, const std::string& folder, const std::string& outPath,
           const std::string& errPath) {
    // O_CLOEXEC closes these descriptors in the started program. The copies that dup2 makes below
    // don't inherit the flag, so the program keeps just its standard three.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Exit result;
    if (out < 0 || err < 0 || in < 0) {
        result.failure = std::strerror(errno);
    } else {
        // Fork copies the stdio buffers as well, so they are emptied first and the child starts
        // with no pending output of the runner.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A group of its own, so that what the test starts goes down with it.
            ::setpgid(0, 0);
            // The child leaves with _exit, which skips the runner's exit handlers and buffers. The
            // parent sees a folder that can't be entered as "exit status 126", and an executable
            // that can't be started as 127.
            if (::chdir(folder.c_str()) != 0) _exit(126);
            ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
            // The folder has already changed here, so a relative exe would be looked up from the
            // test's folder.
            char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
            ::execv(exe.c_str(), argv);
            _exit(127);
        }
        if (pid < 0) {
            result.failure = std::strerror(errno);
        } else {
            int status = 0;
            // When the wait was cut short, status tells of the kill, so the timeout is handled
            // before status is looked at.
            result.timedOut = !waitLimited(pid, &status);
            if (result.timedOut) {
                result.failure = timeLimitMessage();
            } else if (WIFEXITED(status)) {
                result.status = WEXITSTATUS(status);
                if (result.status != 0) {
                    result.failure = support::Format("exit status %d", result.status);
                }
            } else {
                // The wait reports only children that have ended, so one that did not exit was
                // ended by a signal.
                result.failure = support::Format("signal: %s", strsignal(WTERMSIG(status)));
            }
        }
    }
    for (int fd : {out, err, in}) {
        // A failed open left -1, which is skipped. The child has its own copies, so closing here
        // takes nothing from it.
        if (fd >= 0) ::close(fd);
    }
    return result;
}

// Builds the test for this system and runs the executable in the test file's folder.
Outcome runBuilt(const ir::Program& program, const std::string& folder) {
    auto bytes = Build(program, "linux");
    if (!bytes) return {bytes.error().Message(), ""};
    std::string templ = (fs::temp_directory_path() / "mivo-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return {std::strerror(errno), ""};
    // Made as soon as the folder exists, so that each return below removes it together with the
    // executable and the output files.
    const TempFolder temp{templ};
    const std::string exe = temp.path + "/test";
    if (auto err = support::WriteFile(exe, bytes.value(), 0755)) return {err.Message(), ""};
    // Files rather than pipes: a test that prints a lot can't get stuck on a full pipe while the
    // runner only waits for it to end.
    const std::string outPath = temp.path + "/stdout", errPath = temp.path + "/stderr";
    std::error_code ec;
    const std::string where = fs::absolute(folder, ec).string();
    // If the absolute form can't be found, the folder is used as it was given.
    const Exit exit = runIn(exe, ec ? folder : where, outPath, errPath);
    Outcome result;
    // A file that can't be read counts as empty, which also covers a run that failed before its
    // output files were made.
    auto readOr = [](const std::string& file) {
        auto data = support::ReadFile(file);
        return data ? std::move(data).value() : std::string();
    };
    result.output = readOr(outPath);
    const std::string stderrText = trimLineBreaks(readOr(errPath));
    // A timeout keeps its own message even if the test wrote to standard error, since that text
    // would hide why it ended.
    if (exit.timedOut) {
        result.failure = exit.failure;
    } else if (!exit.failure.empty()) {
        // What the program said about its end tells more than a number: status 1 with nothing on
        // standard error gives "exit status 1", otherwise that text is the failure.
        result.failure = stderrText.empty() ? exit.failure : stderrText;
    } else if (stderrText.find("were not freed") != std::string::npos) {
        // An exit with status 0 still fails the test when standard error holds this phrase.
        result.failure = stderrText;
    }
    return result;
}

}  // namespace

// Takes a folder, a test file, a source file or a name without its extension. A folder gives the
// test files directly inside it, not those of folders below; the other forms give exactly one
// file.
support::Result<std::vector<std::string>> TestFiles(const std::string& path) {
    bool exists = false;
    if (isFolder(path, &exists)) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= kTestSuffix.size() && name.ends_with(kTestSuffix)) {
                names.push_back(name);
            }
        }
        // A folder that can't be opened makes the loop run zero times, so ec is what tells it from
        // a folder without tests.
        if (ec) return support::NewError(support::Format("%s: no such file or folder", path));
        // The system lists a folder in no fixed order; sorting makes each run the same.
        std::sort(names.begin(), names.end());
        if (names.empty()) {
            return support::NewError(support::Format(
                "no tests in %s: they go in files named like hello_test.mivo, beside hello.mivo",
                path));
        }
        std::vector<std::string> files;
        for (const std::string& name : names) files.push_back(support::JoinPath(path, name));
        return files;
    }
    // "cart" names cart.mivo's tests as "cart.mivo" does.
    if (!exists && (path.ends_with(".mivo") || path.empty() || path.back() == '/')) {
        return support::NewError(support::Format("%s: no such file or folder", path));
    }
    if (!exists) {
        // One of the two files is enough to go on. If only cart.mivo exists, "cart" reaches the
        // message further down that says where its tests belong, which helps more than "no such
        // file".
        bool withExtension = false;
        (void)isFolder(path + ".mivo", &withExtension);
        bool candidate = false;
        (void)isFolder(path + std::string(kTestSuffix), &candidate);
        if (!withExtension && !candidate) {
            return support::NewError(support::Format("%s: no such file or folder", path));
        }
    }
    // A missing file of this name was already refused above, because it ends in ".mivo" as well.
    if (path.ends_with(kTestSuffix)) return std::vector<std::string>{path};
    std::string candidate = path;
    // The 5 is the length of ".mivo": "cart.mivo" shrinks to "cart" and then becomes
    // "cart_test.mivo".
    if (candidate.ends_with(".mivo")) candidate.resize(candidate.size() - 5);
    candidate += kTestSuffix;
    bool candidateExists = false;
    (void)isFolder(candidate, &candidateExists);
    if (!candidateExists) {
        return support::NewError(
            support::Format("no tests for %s: they go in %s", path, support::PathBase(candidate)));
    }
    return std::vector<std::string>{candidate};
}

support::Result<std::vector<std::string>> Tests(const std::string& source) {
    auto tokens = lexer::Tokenize(source);
    if (!tokens) return tokens.error();
    auto tree = parser::Parse(tokens.value());
    if (!tree) return tree.error();
    std::vector<std::string> names;
    // Only top-level statements are looked at, and the names keep the order of the source, which
    // is also the order the tests run in.
    for (const ast::Stmt* stmt : tree->Stmts) {
        const auto* fn = ast::As<ast::FuncDecl>(stmt);
        if (!fn || !fn->Name.starts_with("test_")) continue;
        // A wrong signature is an error for the whole file; skipping the function would let a test
        // go unrun without a word.
        if (!fn->Params.empty() || fn->Result != nullptr) {
            return lexer::Errorf(fn->Pos,
                                 "%s is a test (its name starts with test_): a test takes nothing "
                                 "and gives nothing, fn %s() { ... }",
                                 fn->Name, fn->Name);
        }
        names.push_back(fn->Name);
    }
    return names;
}

// A pattern matches anywhere in a name, and letter case counts: "cart" keeps test_cart_total. No
// patterns keep nothing, so the caller must not filter when none are given.
std::vector<std::string> Matching(const std::vector<std::string>& names,
                                  const std::vector<std::string>& patterns) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        for (const std::string& p : patterns) {
            if (name.find(p) != std::string::npos) {
                kept.push_back(name);
                // Stops at the first match, so a name that fits two patterns is kept once.
                break;
            }
        }
    }
    return kept;
}

// The failed count includes files that can't be read, parsed or compiled, each as one failure
// whatever number of tests it holds.
support::Result<TestCounts> RunTests(const std::vector<std::string>& files,
                                     const std::vector<std::string>& patterns, bool build,
                                     std::FILE* out) {
    TestCounts counts;
    int notRun = 0;
    for (const std::string& path : files) {
        const std::string folder = support::PathDir(path);
        const std::string name(support::PathBase(path));
        auto text = support::ReadFile(path);
        if (!text) {
            write(out, path + "\n");
            report(out, "FAIL", name, text.error().Message(), "");
            counts.failed++;
            continue;
        }
        auto tests = Tests(text.value());
        if (tests && !patterns.empty()) {
            std::vector<std::string> kept = Matching(tests.value(), patterns);
            notRun += static_cast<int>(tests->size() - kept.size());
            // Leaves before the path is printed, so files without a matching test don't show up in
            // the report; their tests still count as not run.
            if (kept.empty()) continue;
            tests = std::move(kept);
        }
        write(out, path + "\n");
        if (!tests) {
            report(out, "FAIL", name, compileError(path, tests.error()), "");
            counts.failed++;
            continue;
        }
        // Reached only when no patterns were given, because with patterns an empty list has
        // already left the loop.
        if (tests->empty()) {
            write(out, "  no tests: write them as fn test_name() { ... }\n");
            continue;
        }
        // A file that does not compile is reported once, not once per test.
        if (auto first = TestProgram(folder, name, text.value(), tests->front()); !first) {
            report(out, "FAIL", name, compileError(path, first.error()), "");
            counts.failed++;
            continue;
        }
        for (const std::string& test : tests.value()) {
            Outcome outcome;
            // Each test gets a freshly compiled program, so no variable set by one test can reach
            // the next.
            auto program = TestProgram(folder, name, text.value(), test);
            if (!program) {
                outcome.failure = compileError(path, program.error());
            } else {
                outcome =
                    build ? runBuilt(program.value(), folder) : runVM(program.value(), folder);
            }
            if (!outcome.failure.empty()) {
                report(out, "FAIL", test, outcome.failure, outcome.output);
                counts.failed++;
            } else {
                report(out, "PASS", test, "", "");
                counts.passed++;
            }
            // Shows each result as soon as it is known, even when out is buffered.
            std::fflush(out);
        }
    }
    // A file that failed to load or compile counts as failed, so this message can't hide such an
    // error.
    if (!patterns.empty() && counts.passed + counts.failed == 0) {
        std::string joined;
        for (const std::string& p : patterns) joined += (joined.empty() ? "" : ",") + p;
        write(out, support::Format("no tests match %q\n", joined));
        return TestCounts{};
    }
    // With 3 passed, 1 failed and 2 filtered out, the line reads "4 tests, 1 failed (2 not run)".
    // When nothing ran and no patterns were given, no summary is printed.
    const int total = counts.passed + counts.failed;
    const std::string count = total == 1 ? "1 test" : support::Format("%d tests", total);
    const std::string notRunText = notRun > 0 ? support::Format(" (%d not run)", notRun) : "";
    if (counts.failed > 0) {
        write(out, support::Format("%s, %d failed%s\n", count, counts.failed, notRunText));
    } else if (counts.passed > 0) {
        write(out, support::Format("%s passed%s\n", count, notRunText));
    }
    return counts;
}

}  // namespace mivo
