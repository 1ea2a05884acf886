#include <gtest/gtest.h>

#include <cerrno>

#include "common/text.h"

namespace {

struct prefix_case {
    const char* name;
    const char* prefix;
    const char* line;
    int expected;
};

class PrefixCompare : public testing::TestWithParam<prefix_case> {};

TEST_P(PrefixCompare, ShorterIsMinusOneBeginningIsZeroElseOne)
{
    const auto& c = GetParam();
    EXPECT_EQ(prefix_compare(c.prefix, c.line), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixCompare,
    testing::Values(
        prefix_case{"Match", "From ", "From joe Mon", 0},
        prefix_case{"ExactLength", "From ", "From ", 0},
        prefix_case{"ShorterLine", "From ", "From", -1},
        // Length is tested before content: a short line that differs is -1, not 1.
        prefix_case{"ShorterAndDifferent", "Subject:", "To: x", -1},
        prefix_case{"Differs", "From ", "From: joe", 1},
        prefix_case{"CaseCounts", "To:", "to: joe", 1},
        prefix_case{"EmptyPrefixEmptyLine", "", "", 0},
        prefix_case{"EmptyPrefix", "", "anything", 0},
        prefix_case{"EmptyLine", "To:", "", -1}),
    [](const auto& info) { return info.param.name; });

TEST(JoinPath, RefusesToCut)
{
    char buf[8];
    EXPECT_TRUE(join_path(buf, sizeof buf, "M:\\", "joe"));
    EXPECT_STREQ(buf, "M:\\joe");
    errno = 0;
    EXPECT_FALSE(join_path(buf, sizeof buf, "M:\\", "joejoe"));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(buf, "");
}

}  // namespace
