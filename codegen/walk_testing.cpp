/*
 * Carries a test from source text to observed behaviour: Compile yields the IR, BuildELF the
 * executable's bytes, and RunELF runs them in a Scratch folder, collecting output and status.
 * Compile and BuildELF hand on the first error.
 */
#include "codegen/walk_testing.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codegen/codegen.h"
#include "ir/testing.h"
#include "link/elf.h"

namespace mivo::codegen::testing {

support::Result<ir::Program> Compile(const std::string& source) {
    auto modules = ir::testing::ParseModules({{"main.mivo", source}});
    if (!modules) return modules.error();
    return ir::CompileModules(modules.value());
}

support::Result<std::string> BuildELF(const ir::Program& program) {
    auto generated = Generate(program, "linux");
    if (!generated) return generated.error();
    auto bytes = link::ELF(generated.value());
    if (!bytes) return bytes.error();
    return std::string(bytes->begin(), bytes->end());
}

Scratch::Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "mivo-codegen-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure dir stays empty, which RunELF and the
    // destructor test.
    if (mkdtemp(templ.data())) dir = templ;
}

Scratch::~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // Death by signal 11 gives 139 whether the shell exits with 128 + 11 or is itself killed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& data, int mode) {
    {
        // The inner block closes the file before it is run: Linux refuses to execute one still
        // open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    chmod(path.c_str(), mode_t(mode));
}

Run RunELF(const std::string& bytes) {
    Scratch s;
    Run r;
    // Without a folder nothing runs and status stays -1.
    if (s.dir.empty()) return r;
    WriteAll(s.dir + "/prog", bytes, 0755);
    r.status = Shell("'" + s.dir + "/prog' </dev/null >'" + s.dir + "/out' 2>'" + s.dir + "/err'");
    r.out = ReadAll(s.dir + "/out");
    r.err = ReadAll(s.dir + "/err");
    return r;
}

}  // namespace mivo::codegen::testing
