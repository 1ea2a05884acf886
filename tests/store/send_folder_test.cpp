// The send folder's names, and the rule that frames its messages: where one
// begins, and how a body line is kept from beginning one.
#include <gtest/gtest.h>

#include <string>

#include "store/send_folder.h"

namespace {

TEST(QueueNames, TemporaryAndQueueNames)
{
    // clang-format off
    struct {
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

    EXPECT_FALSE(make_claim_name(entry, 10, 0, "joe"));
    for (const char* bad : {".sending-", ".sending--joe", ".sending-1joe", ".sending-1-",
                            ".sending-1-.x", ".sending-x-joe", "sending-1-joe",
                            ".sending-99999999999999999999-joe", ".sending-1-a\\b"})
        EXPECT_FALSE(parse_claim_name(bad, offset, name, sizeof name)) << bad;
    EXPECT_FALSE(parse_claim_name(".sending-1-abcdefgh", offset, name, 4));
}

TEST(QueueLines, MessageStartsAndEscapedBodyLines)
{
    struct {
        std::string piece;
        bool begins;       // as a line of the queue file
        std::string made;  // as a body line: in place
        bool escaped;
    } cases[] = {
        {"To: x\n", true, "To: x ", true},
        {"To:", true, "To:", true},
        {"To", false, "To", false},
        {"to: x\n", false, "to: x ", false},
        {"_To: x\n", false, "_To: x ", false},
        {" To: x\n", false, " To: x ", false},
        {"From: a\n", false, "From: a ", true},
        {"From a\n", false, "From a ", false},
        {"Subject: s\n", false, "Subject: s ", false},
        // A control byte before the prefix makes a blank: no header then.
        {"\tTo: x\n", false, " To: x ", false},
        {"T\ro: x\n", false, "T o: x ", false},
        {std::string("To\0: x\n", 7), false, "To : x ", false},
        {"", false, "", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(begins_message(c.piece.data(), c.piece.size()), c.begins) << c.piece;
        std::string line = c.piece;
        EXPECT_EQ(prepare_body_line(line.data(), line.size()), c.escaped) << c.piece;
        EXPECT_EQ(line, c.made) << c.piece;
        // What is written then is never taken for the start of a message.
        std::string written = (c.escaped ? "_" : "") + line;
        EXPECT_FALSE(begins_message(written.data(), written.size())) << c.piece;
    }
}

}  // namespace
