#include "mivo/runtests.h"

namespace mivo {

support::Result<std::vector<std::string>> TestFiles(const std::string&) {
    return support::NewError("test: the test runner is not built yet");
}

support::Result<TestCounts> RunTests(const std::vector<std::string>&,
                                     const std::vector<std::string>&, bool, std::FILE*) {
    return support::NewError("test: the test runner is not built yet");
}

}  // namespace mivo
