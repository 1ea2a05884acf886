#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "outgoing/compose.h"

namespace {

// ---- extract_address -------------------------------------------------------

struct address_case {
    const char* name;
    std::string text;
    std::string expected;
};

class ExtractAddress : public testing::TestWithParam<address_case> {};

TEST_P(ExtractAddress, GivesTheAddress)
{
    const auto& c = GetParam();
    char out[160];
    std::memset(out, 'Z', sizeof out);
    extract_address(c.text.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractAddress,
    testing::Values(
        address_case{"AnglePartOfFullName", "Full Name <box>\n", "box"},
        address_case{"FirstWordBeforeComment", "box (Full Name)\n", "box"},
        address_case{"LeadingSpaces", "    box", "box"},
        address_case{"SeveralAngleParts", "<a> and <b>", "ab"},
        address_case{"UnclosedAngleKeepsLineFeedAsSpace", "Full Name <box\n", "box "},
        address_case{"EmptyAngleFallsBackToWord", "<>", "<>"},
        address_case{"SpacesInsideAngleKept", "< box >", " box "},
        address_case{"Empty", "", ""},
        address_case{"SpacesOnly", "     ", ""},
        address_case{"LineFeedOnly", "\n", ""},
        address_case{"LineFeedEndsWord", "a\nb", "a"},
        address_case{"AngleInsideAngleIsData", "x <a<b> y", "a<b"},
        address_case{"BracketsInWordAreData", "x>y z", "x>y"},
        // A tab and a carriage return are ordinary characters.
        address_case{"TabStartsTheWord", "\tbox other", "\tbox"},
        address_case{"TabInsideWord", "box\tname other", "box\tname"},
        address_case{"CarriageReturnStaysInWord", "box\r\n", "box\r"},
        address_case{"CarriageReturnStaysInAngle", "Name <box\r>\r\n", "box\r"},
        address_case{"CarriageReturnOnlyIsAWord", "\r\n", "\r"},
        address_case{"WordCutAt159", std::string(300, 'w'), std::string(159, 'w')},
        address_case{"AngleCutAt159", "N <" + std::string(200, 'a') + ">", std::string(159, 'a')}),
    [](const auto& info) { return info.param.name; });

// ---- count_quote_lines -----------------------------------------------------

// Runs each case in a folder of its own: the quote file lies in the current
// directory.
class InTempDir : public testing::Test {
protected:
    void SetUp() override
    {
        old_ = std::filesystem::current_path();
        char templ[] = "/tmp/mdmail-compose-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void write_quote(const std::string& bytes)
    {
        std::ofstream out("msgtmp", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path old_, dir_;
};

struct count_case {
    const char* name;
    std::string bytes;
    int expected;
};

class CountQuoteLines : public InTempDir, public testing::WithParamInterface<count_case> {};

std::string lines(int k)
{
    std::string s;
    for (int i = 0; i < k; i++)
        s += "> line " + std::to_string(i) + " \r\n";
    return s;
}

TEST_P(CountQuoteLines, CountsUpToTheFirstEmptyLine)
{
    write_quote(GetParam().bytes);
    EXPECT_EQ(count_quote_lines(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountQuoteLines,
    testing::Values(
        count_case{"EmptyFileGivesOne", "", 1},
        count_case{"OneLineGivesTwo", lines(1), 2},
        count_case{"TwelveLinesGiveThirteen", lines(12), 13},
        count_case{"BareLineFeedFirstGivesOne", "\n" + lines(3), 1},
        count_case{"BareLineFeedAtLineThreeGivesThree", lines(2) + "\n" + lines(5), 3},
        count_case{"CrLfEmptyLineDoesNotStop", lines(2) + "\r\n" + lines(2), 6},
        count_case{"LastLineWithoutLineFeed", lines(2) + "> end", 4},
        // 157 bytes to a read: a line of 200 bytes is two reads.
        count_case{"LongLineIsTwoPieces", std::string(198, 'x') + "\r\n", 3},
        count_case{"LineOfExactly157", std::string(155, 'x') + "\r\n", 2},
        // A line feed that begins the second piece of a long line stops too.
        count_case{"LineFeedAfter157", std::string(157, 'x') + "\n" + lines(3), 2},
        count_case{"NulBytesAreData", std::string("a\0b\r\n", 5) + lines(1), 3}),
    [](const auto& info) { return info.param.name; });

using CountQuoteLinesMissing = InTempDir;

TEST_F(CountQuoteLinesMissing, NoQuoteFileGivesMinusOne)
{
    EXPECT_EQ(count_quote_lines(), -1);
}

TEST_F(CountQuoteLinesMissing, FolderInPlaceOfQuoteFileGivesMinusOne)
{
    ASSERT_EQ(::mkdir("msgtmp", 0755), 0);
    EXPECT_EQ(count_quote_lines(), -1);
}

// ---- format_editpar --------------------------------------------------------

struct editpar_case {
    const char* name;
    const char* templ;
    int count;
    const char* expected;  // nullptr: refused
    bool peer = true;      // the C library defines the same result
};

class FormatEditpar : public testing::TestWithParam<editpar_case> {};

TEST_P(FormatEditpar, AcceptsOnlyOneIntegerConversion)
{
    const auto& c = GetParam();
    char out[20];
    std::memset(out, 'Z', sizeof out);
    bool ok = format_editpar(c.templ, c.count, out, sizeof out);
    if (c.expected == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(out, "");
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(out, c.expected);
    if (c.peer) {
        char peer[20];
        std::snprintf(peer, sizeof peer, c.templ, c.count);
        EXPECT_STREQ(out, peer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, FormatEditpar,
    testing::Values(
        editpar_case{"Plus", "+%d", 13, "+13"},
        editpar_case{"Width", "%5d", 13, "   13"},
        editpar_case{"LeftJustified", "%-3d", 13, "13 "},
        editpar_case{"TextBefore", "-n%d", 13, "-n13"},
        editpar_case{"PercentBefore", "%%%d", 13, "%13"},
        editpar_case{"PercentAfter", "%d%%", 13, "13%"},
        editpar_case{"Plain", "%d", 7, "7"},
        editpar_case{"ConversionI", "+%i", 42, "+42"},
        editpar_case{"ZeroPadded", "%05d", 13, "00013"},
        editpar_case{"SignAndZero", "%+05d", 13, "+0013"},
        editpar_case{"SpaceSign", "% d", 13, " 13"},
        editpar_case{"LeftWinsOverZero", "%-05d|", 13, "13   |"},
        editpar_case{"PlusWinsOverSpace", "% +d", 13, "+13"},
        editpar_case{"WidthSmallerThanNumber", "%1d", 1234, "1234"},
        editpar_case{"HashHasNoEffect", "%#d", 13, "13", false},
        editpar_case{"CutTo19", "abcdefghijklmnopqr%d", 13, "abcdefghijklmnopqr1"},
        editpar_case{"WideFieldCut", "%30d", 13, "                   "},
        editpar_case{"HugeWidthCut", "%99999999999999999999999d", 5, "                   ", false},
        editpar_case{"LargeCount", "+%d", 32767, "+32767"},
        // The width's digits stop counting only once it pads past the cut.
        editpar_case{"WidthPastTheCutByItsLastDigit", "%200d", 13, "                   "},
        editpar_case{"Unsigned", "+%u", 13, "+13"},
        editpar_case{"UnsignedWidth", "%4u", 13, "  13"},
        editpar_case{"UnsignedIgnoresSign", "%+ u", 13, "13"},
        editpar_case{"Hex", "+%x", 300, "+12c"},
        editpar_case{"HexCapitals", "+%X", 300, "+12C"},
        editpar_case{"HexAlternate", "%#x", 300, "0x12c"},
        editpar_case{"HexAlternateZeroPadded", "%#08X", 300, "0X00012C"},
        editpar_case{"HexLeft", "%-6x|", 255, "ff    |"},
        editpar_case{"Octal", "+%o", 8, "+10"},
        editpar_case{"OctalAlternate", "%#o", 8, "010"},
        editpar_case{"OctalAlternateZeroPadded", "%#05o", 8, "00010"},
        editpar_case{"OctalZeroPadded", "%04o", 9, "0011"},
        // A template without a conversion is text: handed on as it stands.
        editpar_case{"NoConversion", "-n", 13, "-n"},
        editpar_case{"OnlyEscapes", "100%%", 13, "100%"},
        editpar_case{"Empty", "", 13, ""},
        editpar_case{"NoConversionCut", "abcdefghijklmnopqrstuvwxyz", 13, "abcdefghijklmnopqrs"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Refused, FormatEditpar,
    testing::Values(
        editpar_case{"String", "%s", 13, nullptr},
        editpar_case{"Store", "%n", 13, nullptr},
        editpar_case{"StringAndStore", "%s%n", 13, nullptr},
        editpar_case{"TwoConversions", "%d%d", 13, nullptr},
        editpar_case{"StarWidth", "%*d", 13, nullptr},
        editpar_case{"LengthModifier", "%ld", 13, nullptr},
        editpar_case{"ShortModifier", "%hd", 13, nullptr},
        editpar_case{"Precision", "%.3d", 13, nullptr},
        editpar_case{"LonePercent", "%", 13, nullptr},
        editpar_case{"TrailingPercent", "+%d%", 13, nullptr},
        editpar_case{"UnknownConversion", "%q", 13, nullptr},
        editpar_case{"FlagsWithoutConversion", "%-5", 13, nullptr},
        editpar_case{"Positional", "%1$d", 13, nullptr},
        editpar_case{"IntegerThenString", "+%d%s", 13, nullptr},
        editpar_case{"HexThenOctal", "%x%o", 13, nullptr},
        editpar_case{"LongHex", "%lx", 13, nullptr},
        editpar_case{"Char", "%c", 13, nullptr},
        editpar_case{"Pointer", "%p", 13, nullptr},
        editpar_case{"Float", "%f", 13, nullptr},
        editpar_case{"CapitalD", "%D", 13, nullptr},
        editpar_case{"StringAfterText", "-n%s", 13, nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
