#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "support/result.h"

namespace mivo {

struct TestCounts {
    int passed = 0;
    int failed = 0;
};

// The test files of a folder (every *_test.mivo) or of one file.
support::Result<std::vector<std::string>> TestFiles(const std::string& path);
support::Result<TestCounts> RunTests(const std::vector<std::string>& files,
                                     const std::vector<std::string>& patterns, bool build,
                                     std::FILE* out);

}  // namespace mivo
