// Whether the tests run in CI, where a test that cannot set up what it
// needs (root, a mount, a real Postfix) must fail rather than be skipped.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

inline bool in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace test_support

// Ends the test unless it runs as root: skipped, or failed in CI, which
// runs as root.
#define REQUIRE_ROOT()                                      \
    do {                                                    \
        if (::geteuid() != 0) {                             \
            if (test_support::in_ci())                      \
                FAIL() << "this test needs root, as in CI"; \
            GTEST_SKIP() << "needs root";                   \
        }                                                   \
    } while (0)

// Ends the test when a tool or facility it needs is missing: skipped on a
// developer's machine, failed in CI, whose scripts install everything.
#define REQUIRE_OR_SKIP(ok, what)                               \
    do {                                                        \
        if (!(ok)) {                                            \
            if (test_support::in_ci())                          \
                FAIL() << (what) << " (needed, and CI has it)"; \
            GTEST_SKIP() << (what);                             \
        }                                                       \
    } while (0)
