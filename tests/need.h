#pragma once
// What a test needs from the machine (a tool, a right, a wine prefix). Without it the test is
// skipped, except in CI (CI=true in the environment), where a check that cannot run fails: a
// pass there must mean the check ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace mivo::tests {

inline bool InCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace mivo::tests

// Skips the test, or in CI fails it, when have is false; why says what is missing.
#define MIVO_NEED(have, why)                                                   \
    do {                                                                       \
        if (!(have)) {                                                         \
            if (::mivo::tests::InCI()) GTEST_FAIL() << "CI needs it: " << why; \
            GTEST_SKIP() << why;                                               \
        }                                                                      \
    } while (0)
