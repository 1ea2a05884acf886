// How a queued message is handed to sendmail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/queue_reader.h"

namespace {

// The lines of one message after its To line, and whether an empty line
// goes before each.
std::vector<bool> empties(const std::vector<std::string>& lines)
{
    // One state is carried through all the lines, because the answer for a line depends on those
    // before it: the same From line is header the first time and body the second.
    shape_state state = SHAPE_AFTER_TO;
    std::vector<bool> out;
    for (const auto& l : lines)
        out.push_back(needs_empty_line_before(state, l.data(), l.size()));
    return out;
}

TEST(MessageShape, TheHeaderEndsWithOneEmptyLine)
{
    using lines = std::vector<std::string>;
    using marks = std::vector<bool>;
    // After To, one From and then one Subject count as header. Any other line starts the body and
    // needs an empty line before it, unless one is already there. Once the body has begun nothing
    // is marked, not even a line like From: y.
    EXPECT_EQ(empties(lines{"From: joe\n", "Subject: s\n", "\n", "body \n"}), (marks{false, false, false, false}));
    EXPECT_EQ(empties(lines{"From: joe\n", "body \n", "Note: x \n"}), (marks{false, true, false}));
    EXPECT_EQ(empties(lines{"Subject: s\n", "\n", "\n", "b \n"}), (marks{false, false, false, false}));
    EXPECT_EQ(empties(lines{"Note: x \n", "From: y \n"}), (marks{true, false}));
    EXPECT_EQ(empties(lines{"From: joe\n", "From: joe\n"}), (marks{false, true}));
    EXPECT_EQ(empties(lines{"Subject: s\n", "body right after \n"}), (marks{false, true}));
    EXPECT_EQ(empties(lines{"From: joe\n", "\n", "body \n"}), (marks{false, false, false}));
    EXPECT_EQ(empties(lines{"Subject\n"}), (marks{true}));
}

TEST(MessageShape, RecipientsOfToLines)
{
    // Room for 63 characters and the closing null. The address of 64 x's is therefore refused, not
    // cut short.
    char out[64];
    struct {
        // A std::string, so that a null byte inside the line counts towards its length.
        std::string line;
        bool ok;
        const char* address;
    } cases[] = {
        {"To: a@b\n", true, "a@b"},
        {"To:a@b\n", true, "a@b"},
        {"To:   a@b  \n", true, "a@b"},
        {"To:  box \r\n", true, "box"},
        {"To: Full Name <a@b>\n", true, "Full Name <a@b>"},
        {"To: -oX\n", true, "-oX"},
        {"To: \n", false, ""},
        {"To:\n", false, ""},
        {"to: a@b\n", false, ""},
        {std::string("To: a\0b\n", 8), false, ""},
        {"To: " + std::string(64, 'x') + "\n", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recipient_of(c.line.data(), c.line.size(), out, sizeof out), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(out, c.address);
        }
    }
}

}  // namespace
