/*
 * Starts child programs with fork and exec and turns their end into a status the runners can
 * compare. RunIn writes the input file first, lets the child attach files to its three streams,
 * polls until it ends or runs out of time, and then reads the files back. Because the streams are
 * files and not pipes, a child with much output does not block waiting for the parent to read.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace mivo::tests {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(const fs::path& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << data;
    // A folder that could not be made shows up here too, as the file then fails to open.
    return static_cast<bool>(out);
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // The marker keeps "a" and "a\n" apart in a line diff; without it both would give the
            // single line "a".
            lines.push_back(text.substr(at) + "\\ (no newline at end)");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void ExecOrExit(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH and returns only on failure.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise flush pending output twice.
    _exit(127);
}

Outcome RunIn(const fs::path& dir, const fs::path& io, const std::vector<std::string>& argv,
              const std::string* input) {
    const fs::path inPath = io / "stdin", outPath = io / "stdout", errPath = io / "stderr";
    WriteAll(inPath, input ? *input : std::string());
    Outcome result;
    const pid_t pid = fork();
    if (pid == 0) {
        // The stream files are opened after this change of folder, so io has to be an absolute
        // path.
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        ExecOrExit(argv);
    }
    int status = 0;
    const timespec step{0, 2'000'000};
    // waited adds up the 2 ms naps, not clock time, so on a loaded machine the real limit can be
    // longer than kTimeoutSeconds.
    for (long waited = 0;; waited += 2) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (waited > kTimeoutSeconds * 1000L) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills status, which normally becomes 128 + 9 = 137.
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        nanosleep(&step, nullptr);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

bool RunToEnd(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) ExecOrExit(argv);
    int status = 0;
    // Waits without a time limit, unlike RunIn.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mivo::tests
