/*
 * Pins down four text helpers: comparing a line with a prefix, joining a path into a fixed buffer,
 * and cutting text so that no well-formed UTF-8 character is split, both as a length and while
 * copying. Cases come from tables, with one loop that slides a character across the limit. Each
 * expected cut is checked against whole_char_cut and against test_support::whole_prefix, so helper
 * and model are held to the same hand-written answers and cannot drift together unnoticed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/utf8.h"

namespace {

struct prefix_case {
    const char* name;
    const char* prefix;
    const char* line;
    // 0 when the line begins with the prefix, -1 when it is shorter than the prefix, 1 when it is
    // long enough but differs.
    int expected;
};

class PrefixCompare : public testing::TestWithParam<prefix_case> {};

TEST_P(PrefixCompare, Result)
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
    // Eight bytes hold "M:\joe", six characters and the terminator; "M:\joejoe" needs ten with its
    // terminator and is refused.
    char buf[8];
    EXPECT_TRUE(join_path(buf, sizeof buf, "M:\\", "joe"));
    EXPECT_STREQ(buf, "M:\\joe");
    // Cleared so that ENAMETOOLONG below can only come from the refused call.
    errno = 0;
    EXPECT_FALSE(join_path(buf, sizeof buf, "M:\\", "joejoe"));
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A refused join leaves an empty string, not a shortened path that could name another file.
    EXPECT_STREQ(buf, "");
}

// A character of every length at every offset around the limit: a cut
// that would fall inside it comes before it, one that falls at its start or
// end stays; the text around it is ASCII.
TEST(WholeCharCut, EveryCharacterLengthAtEveryOffset)
{
    const std::vector<std::string> chars = {"\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // Limits below five include those smaller than the character itself; 157 is the view's
    // VIEW_PIECE_LIMIT.
    for (size_t limit : {1u, 2u, 3u, 4u, 5u, 119u, 157u}) {
        for (const auto& c : chars) {
            // Starts five bytes before the limit, clamped at 0 because size_t would wrap.
            for (size_t at = limit > 5 ? limit - 5 : 0; at <= limit + 1; at++) {
                // The four trailing bytes keep the text longer than the limit at each offset, so a
                // cut is always due.
                std::string s = std::string(at, 'a') + c + "bbbb";
                // With limit 4, a two-byte character at 3 would end at 5 and straddles, so the cut
                // moves to 3; at 2 it ends at 4 and the cut stays.
                bool straddles = at < limit && at + c.size() > limit;
                // Alone at the start it cannot move: the piece would be empty.
                size_t want = straddles && at > 0 ? at : limit;
                EXPECT_EQ(whole_char_cut(s.data(), s.size(), limit), want)
                    << "limit " << limit << ", a " << c.size() << "-byte character at " << at;
                EXPECT_EQ(test_support::whole_prefix(s, 0, limit, false), want) << "the model";
            }
        }
    }
}

struct cut_case {
    const char* name;
    std::string text;
    size_t limit;
    // Bytes kept; less than the limit when the text is shorter or a well-formed character
    // straddles the limit.
    size_t want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class WholeCharCutCases : public testing::TestWithParam<cut_case> {};

TEST_P(WholeCharCutCases, AsTheModel)
{
    const auto& c = GetParam();
    EXPECT_EQ(whole_char_cut(c.text.data(), c.text.size(), c.limit), c.want);
    EXPECT_EQ(test_support::whole_prefix(c.text, 0, c.limit, false), c.want);
}

// Bytes that are not well-formed are cut at the limit, as ever.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeCharCutCases,
    testing::Values(
        cut_case{"ShortTextWhole", "ab\xc3\xbc", 8, 4},
        cut_case{"AsciiAtTheLimit", "abcdef", 4, 4},
        cut_case{"TwoByteStraddles", "abc\xc3\xbc" "d", 4, 3},
        cut_case{"EndsExactlyAtTheLimit", "ab\xc3\xbc" "d", 4, 4},
        cut_case{"LoneContinuationBytes", "ab\x80\x80\x80\x80", 4, 4},
        cut_case{"LeadWithoutContinuation", "abc\xc3" "d", 4, 4},
        cut_case{"TruncatedAtTheEnd", "ab\xe2\x82", 3, 3},
        cut_case{"ThreeByteCutShortInside", "ab\xe2\x82" "d", 3, 3},
        cut_case{"FourByteTruncated", "ab\xf0\x9f\x98", 4, 4},
        cut_case{"OverlongTwoByte", "abc\xc0\xaf", 4, 4},
        cut_case{"OverlongThreeByte", "ab\xe0\x80\xaf", 4, 4},
        cut_case{"OverlongFourByte", "ab\xf0\x80\x80\xaf", 4, 4},
        cut_case{"Surrogate", "ab\xed\xa0\x80", 4, 4},
        cut_case{"LastBeforeSurrogates", "ab\xed\x9f\xbf", 4, 2},
        cut_case{"PastU10FFFF", "ab\xf4\x90\x80\x80", 4, 4},
        cut_case{"U10FFFF", "ab\xf4\x8f\xbf\xbf", 4, 2},
        cut_case{"F5IsNoLead", "ab\xf5\x80\x80\x80", 4, 4},
        cut_case{"MoreThanThreeContinuations", "a\xf0\x9f\x98\x80\x80" "b", 5, 5},
        cut_case{"ValidAfterInvalid", "\xff\xe2\x82\xac", 2, 1},
        cut_case{"LimitZero", "\xc3\xbc", 0, 0},
        // A whole character that ends at the limit stays, whatever stray
        // continuation byte follows it.
        cut_case{"EndsAtTheLimitThenAStrayByte157", std::string(154, 'a') + "\xe2\x82\xac\x80" "b", 157, 157},
        cut_case{"EndsAtTheLimitThenAStrayByte119", std::string(116, 'a') + "\xe2\x82\xac\x80" "b", 119, 119},
        cut_case{"TwoByteAtLimitThenStray", std::string(155, 'a') + "\xc3\xbc\x80", 157, 157}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(CopyCutText, CutsBeforeACharacterThatDoesNotFit)
{
    // Room for four bytes and the terminator: "abc" and a two-byte character would need five, so
    // the character goes whole, while "ab" and the same character fit exactly.
    char buf[5];
    copy_cut_text(buf, sizeof buf, "abc\xc3\xbcxyz");
    EXPECT_STREQ(buf, "abc");
    copy_cut_text(buf, sizeof buf, "ab\xc3\xbcxyz");
    EXPECT_STREQ(buf, "ab\xc3\xbc");
    copy_cut_text(buf, sizeof buf, "abcdefg");
    EXPECT_STREQ(buf, "abcd");
    copy_cut_text(buf, sizeof buf, "\xc3\xbc");
    EXPECT_STREQ(buf, "\xc3\xbc");
}

}  // namespace
