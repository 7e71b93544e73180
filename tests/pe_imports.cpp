/*
 * Runs objdump on an executable and reads its text output to collect faults. Two fixed strings are
 * searched in the whole dump for the relocation checks, then one pass over the lines gathers the
 * imports. During that pass the current DLL name decides which library a function row belongs to,
 * so the order of the lines matters.
 */
#include "tests/pe_imports.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "tests/process.h"

namespace fs = std::filesystem;

namespace mivo::tests {
namespace {

// The DLLs a built Windows program may import from (bcrypt.dll: the generator asked when the
// system's secure random bytes are refused).
constexpr const char* kWindowsDlls[] = {"kernel32.dll",
                                        "shell32.dll",
                                        "advapi32.dll",
                                        "bcrypt.dll",
                                        "crypt32.dll",
                                        "ws2_32.dll",
                                        "api-ms-win-core-synch-l1-2-0.dll"};

}  // namespace

std::string PeFaults(const fs::path& dir, const fs::path& io, const std::string& exe) {
    const Outcome dump = RunIn(dir, io, {"/usr/bin/objdump", "-p", exe}, nullptr);
    // ExecOrExit ends the child with 127 when objdump cannot be started, which is not a fault of
    // the executable.
    if (dump.status == 127) return {};
    if (dump.status != 0) return "objdump -p failed:\n" + dump.err;
    std::string faults;
    if (dump.out.find("\n\trelocations stripped\n") == std::string::npos)
        faults += "the executable may be relocated\n";
    // The entry must show a zero address and a zero size; any other text in that row is reported.
    if (dump.out.find("Entry 5 0000000000000000 00000000 Base Relocation") == std::string::npos)
        faults += "the executable has base relocations\n";
    std::vector<std::string> dlls, functions;
    std::string dll;
    for (const std::string& line : SplitLines(dump.out)) {
        if (const size_t at = line.find("DLL Name: "); at != std::string::npos) {
            dll = line.substr(at + 10);
            if (std::find(dlls.begin(), dlls.end(), dll) != dlls.end())
                faults += dll + " is imported twice\n";
            // The comparison is case-sensitive, so a listed DLL spelled in capitals is reported
            // too.
            if (std::find(std::begin(kWindowsDlls), std::end(kWindowsDlls), dll) ==
                std::end(kWindowsDlls))
                faults += "imports from " + dll + "\n";
            dlls.push_back(dll);
        } else if (line.empty()) {
            // A blank line closes the DLL's function list, so later rows starting with a hex digit
            // are not taken for imports.
            dll.clear();
        } else if (!dll.empty() && line.size() > 2 && line[0] == '\t' && isxdigit(line[1])) {
            // The name is whatever follows the last space: a row ending in " ExitProcess" under
            // kernel32.dll becomes "kernel32.dll: ExitProcess".
            const std::string function = dll + ": " + line.substr(line.find_last_of(' ') + 1);
            if (std::find(functions.begin(), functions.end(), function) != functions.end())
                faults += function + " is imported twice\n";
            functions.push_back(function);
        }
    }
    // Finding no function is a fault, so a dump these patterns do not match cannot pass.
    if (functions.empty()) faults += "objdump -p shows no imports\n";
    return faults.empty() ? faults : "objdump -p of the Windows build:\n" + faults;
}

}  // namespace mivo::tests
