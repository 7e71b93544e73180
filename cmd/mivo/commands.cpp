/*
 * Carries out the test, proto and get sub-commands from their raw arguments. Each one settles its
 * arguments first, then hands the work to a library routine that gives a value or an error. Errors
 * go to fail, which does not return, so the lines after such a check can use the value freely.
 * Files that differ on disk are settled by a prompt on a terminal, or kept and reported as a
 * failure without one.
 */
#include "cmd/mivo/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cmd/mivo/get.h"
#include "codegen/codegen.h"
#include "mivo/runtests.h"
#include "proto/proto.h"
#include "support/files.h"
#include "support/format.h"
#include "support/path.h"
#include "support/utf8.h"

namespace mivo::cli {

void testCommand(const std::vector<std::string>& args) {
    static constexpr const char* kRunHelp =
        "test: -run needs the names: -run cart or -run total,empty";
    std::string path = ".";
    bool build = false;
    std::vector<std::string> patterns;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "-run") {
            if (i + 1 >= args.size()) fail(kRunHelp);
            const std::string& value = args[++i];
            size_t start = 0;
            // Using <= lets an empty value pass through once as an empty piece. After the last
            // piece comma equals the size, so start moves one past it and the loop ends; "cart,
            // ,total" gives cart and total.
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                const std::string_view piece =
                    support::TrimSpace(std::string_view(value).substr(start, comma - start));
                if (!piece.empty()) patterns.emplace_back(piece);
                start = comma + 1;
            }
            // A value such as "," names nothing. An empty list is also what RunTests gets without
            // -run, so going on would lose the difference between the two.
            if (patterns.empty()) fail(kRunHelp);
        } else if (arg == "-build") {
            build = true;
        } else if (arg == "-memcheck") {
            // The memory check is a setting of the code generator, so it also turns on build and
            // must be set before RunTests.
            codegen::SetMemoryCheck();
            build = true;
        } else if (arg.starts_with("-")) {
            fail(support::Format("test: unexpected argument %q", arg));
        } else {
            path = arg;
        }
    }
    auto files = TestFiles(path);
    if (!files) fail(files.error().Message());
    auto counts = RunTests(files.value(), patterns, build, stdout);
    if (!counts) fail(counts.error().Message());
    std::fflush(stdout);
    // With -run, a run in which nothing passed also ends with status 1, so a mistyped name does
    // not look like success.
    if (counts->failed > 0 || (!patterns.empty() && counts->passed == 0)) std::exit(1);
}

namespace {

// Creates the folder and its parents; an existing folder is fine.
support::Error makeFolders(const std::string& path) {
    std::string sofar;
    size_t i = 0;
    // For "a/b" this makes "a", then "a/b". A leading slash gives an empty first prefix, which is
    // skipped.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        sofar = path.substr(0, slash);
        if (!sofar.empty() && ::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
            return support::NewError("mkdir " + sofar + ": " + std::strerror(errno));
        }
        i = slash + 1;
    }
    return {};
}

// Asks about one file that exists and differs until the answer is y, n or a; the end of the
// input answers n.
char promptOnConsole(const std::string& rel) {
    std::string line;
    // An answer that is none of the accepted words, an empty line included, asks again.
    for (;;) {
        std::printf("%s exists and differs; overwrite? [y/n/a] ", rel.c_str());
        std::fflush(stdout);
        if (!std::getline(std::cin, line)) {
            std::printf("\n");
            return 'n';
        }
        std::string answer(support::TrimSpace(line));
        // tolower is undefined for negative values other than EOF, so the char goes through
        // unsigned char first.
        for (char& ch : answer)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (answer == "y" || answer == "yes") return 'y';
        if (answer == "n" || answer == "no") return 'n';
        if (answer == "a" || answer == "all") return 'a';
    }
}

}  // namespace

void protoCommand(const std::vector<std::string>& args) {
    if (args.size() != 1 || !args[0].ends_with(".proto")) {
        fail("proto: give one .proto file: mivo proto api.proto");
    }
    std::string arg = args[0];
    // The path helpers and makeFolders split at forward slashes, so backslashes are turned before
    // the path is taken apart.
    std::replace(arg.begin(), arg.end(), '\\', '/');
    const std::string folder = support::PathDir(arg);
    const std::string name(support::PathBase(arg));
    auto loaded =
        proto::Load(folder, name, [](const std::string& path) { return support::ReadFile(path); });
    if (!loaded) fail(loaded.error().Message());
    for (const auto& file : loaded->files) {
        auto text = proto::Generate(*file, loaded->byName);
        if (!text) fail(text.error().Message());
        std::string out = file->Name;
        // The suffix has six characters: "api.proto" is cut to "api" and written as "api.mivo".
        if (out.ends_with(".proto")) out.resize(out.size() - 6);
        out = support::JoinPath(folder, out + ".mivo");
        // A loaded file's name can contain folders of its own, so the target's folder is made
        // before the write.
        if (auto err = makeFolders(support::PathDir(out))) fail(err.Message());
        if (auto err = support::WriteFile(out, text.value(), 0644)) fail(err.Message());
        std::printf("wrote %s\n", out.c_str());
    }
}

void getCommand(const std::vector<std::string>& args) {
    bool overwrite = false;
    std::string url;
    bool haveURL = false;
    for (const std::string& arg : args) {
        if (arg == "-y") {
            overwrite = true;
        } else if (arg.starts_with("-") || haveURL) {
            // A stray argument may itself be a URL with a password, so it is redacted before it is
            // shown.
            fail(support::Format("get: unexpected argument %q (mivo get [-y] <url>)",
                                 redactedURL(arg)));
        } else {
            url = arg;
            haveURL = true;
        }
    }
    if (!haveURL) {
        fail(
            "get: give the URL of a .mivo file: mivo get "
            "https://mods.example.org/mods/sqlite.mivo");
    }
    Prompt prompt;
    // Without a terminal on standard input the prompt stays empty, and getMod keeps each differing
    // file unless -y was given.
    if (::isatty(0)) prompt = promptOnConsole;
    auto kept = getMod(url, ".", overwrite, prompt, stdout, GetLimits{});
    if (!kept) fail(kept.error().Message());
    // With a prompt, a kept file is the user's own choice and no failure. Without one, nobody was
    // asked, so the command fails to make it known.
    if (kept.value() > 0 && !prompt) {
        fail(support::Format(
            "get: %d file(s) exist and differ, kept as they are (mivo get -y overwrites "
            "them)",
            kept.value()));
    }
}

}  // namespace mivo::cli
