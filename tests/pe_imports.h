#pragma once
// The check of a built Windows executable's headers through `objdump -p`: it may not be
// relocated, and it imports each DLL and each function once, only from the system DLLs the
// target uses.
#include <filesystem>
#include <string>

namespace mivo::tests {

// What `objdump -p` shows wrong in exe (objdump runs in dir, its streams through io): a report
// headed "objdump -p of the Windows build:", or empty when it shows nothing wrong or objdump
// cannot be run.
std::string PeFaults(const std::filesystem::path& dir, const std::filesystem::path& io,
                     const std::string& exe);

}  // namespace mivo::tests
