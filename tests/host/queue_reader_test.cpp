// The send folder's names and how a queued message is handed to sendmail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/queue_reader.h"

namespace {

TEST(QueueNames, TemporaryAndQueueNames)
{
    // clang-format off
    struct {
        // A temporary name is a 0 and seven more lower-case hex digits, so upper case, another
        // first digit or another length makes it a plain queue name. No name here is both, and
        // names that are empty, start with a dot or hold a backslash or control character are
        // neither.
        const char* name;
        bool temp;
        bool queue;
    } cases[] = {
        {"0f3a1b4c", true, false},  {"00000000", true, false},  {"0abcdef9", true, false},
        {"0ABCDEF9", false, true},  {"1f3a1b4c", false, true},  {"0f3a1b4", false, true},
        {"0f3a1b4c0", false, true}, {"0f3a1b4g", false, true},  {"joe", false, true},
        {".sending-0-joe", false, false}, {".hidden", false, false}, {"", false, false},
        {"a\\b", false, false},    {"a\nb", false, false},    {"a\x7f", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(is_temp_name(c.name), c.temp) << c.name;
        EXPECT_EQ(is_queue_name(c.name), c.queue) << c.name;
    }
}

TEST(QueueNames, ClaimNamesRoundTrip)
{
    char entry[256];
    ASSERT_TRUE(make_claim_name(entry, sizeof entry, 0, "joe"));
    EXPECT_STREQ(entry, ".sending-0-joe");
    // This offset does not fit in 32 bits, so it shows that offsets stay 64-bit both ways. The
    // name has a dash of its own: only the dash right after the digits parts offset from name.
    ASSERT_TRUE(make_claim_name(entry, sizeof entry, 5000000000LL, "a-b.c"));
    EXPECT_STREQ(entry, ".sending-5000000000-a-b.c");
    int64_t offset = -1;
    char name[64];
    ASSERT_TRUE(parse_claim_name(entry, offset, name, sizeof name));
    EXPECT_EQ(offset, 5000000000LL);
    EXPECT_STREQ(name, "a-b.c");
    ASSERT_TRUE(parse_claim_name(".sending-12-0f3a1b4c", offset, name, sizeof name));
    EXPECT_EQ(offset, 12);
    EXPECT_STREQ(name, "0f3a1b4c");

    // The name needs 14 characters and a terminator, so 10 bytes must give a failure, not a
    // shortened name.
    EXPECT_FALSE(make_claim_name(entry, 10, 0, "joe"));
    // These lack a number, the second dash or the leading dot, carry an offset too large for 64
    // bits, or end in something that is not a queue name.
    for (const char* bad : {".sending-", ".sending--joe", ".sending-1joe", ".sending-1-",
                            ".sending-1-.x", ".sending-x-joe", "sending-1-joe",
                            ".sending-99999999999999999999-joe", ".sending-1-a\\b"})
        EXPECT_FALSE(parse_claim_name(bad, offset, name, sizeof name)) << bad;
    EXPECT_FALSE(parse_claim_name(".sending-1-abcdefgh", offset, name, 4));
}

// The lines of one message after its To line, and whether an empty line
// goes before each.
std::vector<bool> empties(const std::vector<std::string>& lines)
{
    // One state is carried through all lines of a message, since the answer for a line depends on
    // those before it: the same From line is a header the first time and body the second.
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
    EXPECT_EQ(empties(lines{"From: joe\n", "Subject: s\n", "\n", "body \n"}), (marks{false, false, false, false}));
    // The empty line goes before the first body line only. After that, Note is body text even
    // though it looks like a header.
    EXPECT_EQ(empties(lines{"From: joe\n", "body \n", "Note: x \n"}), (marks{false, true, false}));
    EXPECT_EQ(empties(lines{"Subject: s\n", "\n", "\n", "b \n"}), (marks{false, false, false, false}));
    EXPECT_EQ(empties(lines{"Note: x \n", "From: y \n"}), (marks{true, false}));
    EXPECT_EQ(empties(lines{"From: joe\n", "From: joe\n"}), (marks{false, true}));
    EXPECT_EQ(empties(lines{"Subject: s\n", "body right after \n"}), (marks{false, true}));
    EXPECT_EQ(empties(lines{"From: joe\n", "\n", "body \n"}), (marks{false, false, false}));
    // Without its colon, Subject is no header, so the body begins here.
    EXPECT_EQ(empties(lines{"Subject\n"}), (marks{true}));
}

TEST(MessageShape, RecipientsAndMessageStarts)
{
    // The address and its terminator must fit in 64 bytes, so the case with 64 x characters is
    // refused, not cut.
    char out[64];
    struct {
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
        // What out holds after a refusal is not checked, so callers should look at the result
        // first.
        if (c.ok) {
            EXPECT_STREQ(out, c.address);
        }
    }
    EXPECT_TRUE(begins_message("To: x\n", 6));
    // Three bytes are enough to begin a message, though recipient_of refuses a To line with no
    // address. The two answer different questions.
    EXPECT_TRUE(begins_message("To:", 3));
    EXPECT_FALSE(begins_message("To", 2));
    EXPECT_FALSE(begins_message("_To: x\n", 7));
    EXPECT_FALSE(begins_message(" To: x\n", 7));
}

}  // namespace
