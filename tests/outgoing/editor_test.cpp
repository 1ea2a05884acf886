/*
 * Exercises format_editpar, which puts one integer into a printf-like template and writes the
 * result to a buffer of limited size. Accepted templates must give the expected text and, where C
 * defines the result, the same text as snprintf. Refused ones must return false and leave an empty
 * string. One test body serves both tables and tells them apart by a null expected value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "outgoing/editor.h"

namespace {

struct editpar_case {
    const char* name;
    const char* templ;
    int count;
    const char* expected;  // nullptr: refused
    // Switched off for "%#d", which C leaves undefined, and for a width far too large for an int.
    // It comes last with a default so that other rows can omit it.
    bool peer = true;      // the C library defines the same result
};

class FormatEditpar : public testing::TestWithParam<editpar_case> {};

TEST_P(FormatEditpar, OneInteger)
{
    const auto& c = GetParam();
    char out[20];
    std::memset(out, 'Z', sizeof out);
    bool ok = format_editpar(c.templ, c.count, out, sizeof out);
    if (c.expected == nullptr) {
        EXPECT_FALSE(ok);
        // The buffer was filled with 'Z', so a refusal too has to write the terminator.
        EXPECT_STREQ(out, "");
        // Leaving here keeps refused templates away from the snprintf below, where "%s" or "%n"
        // would treat the integer as a pointer.
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(out, c.expected);
    if (c.peer) {
        // The same size as out, so snprintf also cuts at 19 characters and the cut rows can be
        // compared.
        char peer[20];
        std::snprintf(peer, sizeof peer, c.templ, c.count);
        EXPECT_STREQ(out, peer);
    }
}

// In CutTo19 the 18 letters and "13" make 20 characters, one too many, so only the "1" remains. In
// WidthPastTheCutByItsLastDigit a width of 20 would give 18 blanks and then "1" within the cut;
// only the full 200 leaves 19 blanks, so reading digits must not stop at 20. In
// HexAlternateZeroPadded the "0X" counts towards the width of 8: 2 + 6 digits.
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

// Anything but a single plain integer conversion is refused, and the whole template has to be
// checked: "+%d%" starts well and fails on its last character. "%-5" ends before a conversion
// letter. The prefix must differ from that of the accepted table, since both instantiate the same
// suite.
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
