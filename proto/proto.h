#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace mivo::proto {

// A parsed .proto file; Name is the file name as imported, with "/" separators.
struct File {
    std::string Name;
};

struct Loaded {
    std::vector<std::shared_ptr<File>> files;  // the named file first, then its imports
    std::map<std::string, std::shared_ptr<File>> byName;
};

using ReadFunc = std::function<support::Result<std::string>(const std::string& path)>;

support::Result<Loaded> Load(const std::string& folder, const std::string& name,
                             const ReadFunc& read);
support::Result<std::string> Generate(const File& file,
                                      const std::map<std::string, std::shared_ptr<File>>& all);

}  // namespace mivo::proto
