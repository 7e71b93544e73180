#pragma once
// Running the programs of a test: a command in a work folder with its input from a text and its
// output and errors caught in files, bounded in time; and the file and text helpers the
// runners share.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mivo::tests {

// How long one program of a test may run before it is killed.
constexpr int kTimeoutSeconds = 120;

// What a program did: its output, its errors, its exit status (128 + the signal when a signal
// ended it) and whether it was killed for running too long.
struct Outcome {
    std::string out, err;
    int status = -1;
    bool timedOut = false;
};

// Runs argv (argv[0] a path) in dir with input (none: empty) as its standard input; its
// standard streams pass through files in io.
Outcome RunIn(const std::filesystem::path& dir, const std::filesystem::path& io,
              const std::vector<std::string>& argv, const std::string* input);

// Runs argv to its end with the runner's own streams; whether it exited with status 0.
bool RunToEnd(const std::vector<std::string>& argv);

// In a child after fork: replaces it with argv, or ends it with status 127.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv);

std::string ReadAll(const std::filesystem::path& path);
// Writes data to path, making its folders; whether it could.
bool WriteAll(const std::filesystem::path& path, const std::string& data);
std::vector<std::string> SplitWords(const std::string& text);
// The lines of text; a last line without a line feed ends in "\ (no newline at end)".
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace mivo::tests
