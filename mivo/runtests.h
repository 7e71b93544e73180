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
// The names of the test functions of a source text, in declaration order; a test that takes
// or gives something is an error at its declaration.
support::Result<std::vector<std::string>> Tests(const std::string& source);
// The names that contain at least one of the patterns.
std::vector<std::string> Matching(const std::vector<std::string>& names,
                                  const std::vector<std::string>& patterns);
// Runs every test of the files (those matching a pattern, when there are patterns) in the
// interpreter, or as built executables, printing a line per test and a summary.
support::Result<TestCounts> RunTests(const std::vector<std::string>& files,
                                     const std::vector<std::string>& patterns, bool build,
                                     std::FILE* out);

}  // namespace mivo
