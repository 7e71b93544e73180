#pragma once
// The module loader: reads the main file and every file it imports into the module list
// the compiler takes, imports first and the main module last.
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/module.h"
#include "mivo/frontend.h"

namespace mivo {

class Loader {
public:
    Loader(std::string root, ReadFunc read) : root_(std::move(root)), read_(std::move(read)) {}

    // Tokenizes, parses and loads one file with its imports; gives the module's index.
    support::Result<int> Load(const std::string& path, const std::string& name,
                              const std::string& text, bool main);
    // The path relative to the main file's folder, "/" separators.
    std::string DisplayPath(const std::string& path) const;

    const ReadFunc& Read() const { return read_; }
    std::vector<ir::Module>& Modules() { return mods_; }

private:
    support::Error resolve(ir::Module& mod, const std::string& dir, const std::string& importPath,
                           lexer::Pos pos, bool main);

    std::string root_;
    ReadFunc read_;
    std::vector<ir::Module> mods_;
    std::unordered_map<std::string, int> index_;
    std::vector<std::string> loading_;
    std::vector<std::string> loadingNames_;
};

// The absolute, cleaned form of a path, relative ones taken from the working folder.
support::Result<std::string> AbsolutePath(const std::string& path);
// The path of target relative to the folder base; both absolute and clean.
std::string RelativePath(const std::string& base, const std::string& target);

}  // namespace mivo
