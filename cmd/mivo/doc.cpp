// `mivo doc`: loads the manual carried in the program, asks it for the text the words name,
// and shows the text, through a pager when it is long and the output is a terminal.
#include "doc/doc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/mivo/commands.h"
#include "mivo/docs.h"
#include "support/format.h"

namespace mivo::cli {

namespace {

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A variable's positive decimal value, 0 when it is not one, -1 when it is unset.
int positive(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return -1;
    if (!*v) return 0;
    long n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > 1000000) return 0;
    }
    return static_cast<int>(n);
}

// The columns and lines: COLUMNS and LINES when they hold a count, else the terminal's own
// size when they are unset (shells rarely export them), else 80 by 24.
std::pair<int, int> termSize(bool terminal) {
    int columns = positive("COLUMNS"), lines = positive("LINES");
    winsize ws{};
    const bool asked =
        terminal && (columns < 0 || lines < 0) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
    if (columns < 0 && asked && ws.ws_col > 0) columns = ws.ws_col;
    if (lines < 0 && asked && ws.ws_row > 0) lines = ws.ws_row;
    return {columns > 0 ? columns : 80, lines > 0 ? lines : 24};
}

bool colorFor(int fd) {
    if (!isTerminal(fd)) return false;
    if (!env("NO_COLOR").empty()) return false;
    const std::string term = env("TERM");
    return !term.empty() && term != "dumb";
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::vector<std::string> fields(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::strchr(" \t\n\r\v\f", s[i])) i++;
        size_t end = i;
        while (end < s.size() && !std::strchr(" \t\n\r\v\f", s[end])) end++;
        if (end > i) out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

bool onPath(const std::string& program) {
    std::string path = env("PATH");
    size_t i = 0;
    while (i <= path.size()) {
        size_t colon = path.find(':', i);
        if (colon == std::string::npos) colon = path.size();
        const std::string dir = colon == i ? "." : path.substr(i, colon - i);
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        i = colon + 1;
    }
    return false;
}

enum class Paged { Shown, NotStarted, Failed };

// Runs the pager with the text as its input. A pager that cannot be started leaves the text
// to the caller; one that ends with a failure status is reported.
Paged page(const std::string& text, std::string& failure) {
    std::vector<std::string> argv = fields(env("PAGER"));
    if (argv.empty()) {
        if (!onPath("less")) return Paged::NotStarted;
        argv = {"less", "-R"};
    }
    int input[2], status[2];
    // Both ends close on exec: the pager must hold only its own read end, or it never sees the
    // end of its input; the status pipe tells the parent whether the exec succeeded.
    if (::pipe2(input, O_CLOEXEC) != 0) return Paged::NotStarted;
    if (::pipe2(status, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return Paged::NotStarted;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {input[0], input[1], status[0], status[1]}) ::close(fd);
        return Paged::NotStarted;
    }
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const int err = errno;
        (void)!::write(status[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(status[1]);
    struct sigaction ignore {
    }, oldPipe{}, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(status[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got <= 0) writeAll(input[1], text);  // EPIPE (the pager quit early) ends the write
    ::close(input[1]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    if (got > 0) return Paged::NotStarted;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
        failure =
            support::Format("the pager %s failed: exit status %d", argv[0], WEXITSTATUS(wstatus));
        return Paged::Failed;
    }
    return Paged::Shown;
}

}  // namespace

void docCommand(const std::vector<std::string>& args) {
    doc::Folder folder;
    for (const EmbeddedFile& f : Docs())
        folder.push_back({std::string(f.path), std::string(f.content)});
    auto manual = doc::Load(folder);
    if (!manual) fail(manual.error().Message());
    const bool terminal = isTerminal(STDOUT_FILENO);
    const auto [columns, lines] = termSize(terminal);
    const int width = std::min(columns - 1, 99);
#ifdef _WIN32
    const bool color = false;
#else
    const bool color = colorFor(STDOUT_FILENO);
#endif
    doc::CommandResult result = manual.value()->Command(args, width, color);
    if (!result.ok) {
        // Failures go to standard error, so their colour follows that stream.
        const bool errColor = colorFor(STDERR_FILENO);
        if (errColor != color) result = manual.value()->Command(args, width, errColor);
        std::fflush(stdout);
        writeAll(STDERR_FILENO, result.text);
        std::exit(1);
    }
    long breaks = 0;
    for (char c : result.text) breaks += c == '\n';
    if (terminal && breaks >= lines - 1) {
        std::string failure;
        switch (page(result.text, failure)) {
            case Paged::Shown:
                return;
            case Paged::Failed:
                fail(failure);
            case Paged::NotStarted:
                break;
        }
    }
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, result.text);
}

}  // namespace mivo::cli
