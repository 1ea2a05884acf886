#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/display.h"

namespace {

// The capture starts as the command loop leaves it at a selection
// (forget_shown_message): no reply address, the built sender text, no
// subject.
struct capture_case {
    const char* name;
    std::vector<std::string> pieces;  // fed in order
    // This and the two fields below are the expected contents after the last piece; captured
    // values keep their line end.
    const char* reply_address;
    const char* sender_text;
    const char* reply_subject;
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the
// struct's raw bytes.
void PrintTo(const capture_case& c, std::ostream* os) { *os << c.name; }

class CaptureHeaders : public testing::TestWithParam<capture_case> {};

TEST_P(CaptureHeaders, FillsTheFields)
{
    const auto& c = GetParam();
    reply_capture cap{};
    std::snprintf(cap.sender_text, sizeof cap.sender_text, "joe@server");
    for (const auto& p : c.pieces)
        capture_message_piece(p.c_str(), cap);
    EXPECT_STREQ(cap.reply_address, c.reply_address);
    EXPECT_STREQ(cap.sender_text, c.sender_text);
    EXPECT_STREQ(cap.reply_subject, c.reply_subject);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureHeaders,
    testing::Values(
        capture_case{"NothingCaptured", {"Date: today\n", "hello\n"}, "", "joe@server", ""},
        capture_case{"FromSetsEmptyAddress", {"From: Ann <ann@x>\n"}, "Ann <ann@x>\n", "joe@server", ""},
        capture_case{"FirstFromWins", {"From: a@x\n", "From: b@x\n"}, "a@x\n", "joe@server", ""},
        capture_case{"ReplyToAfterFromReplaces", {"From: a@x\n", "Reply-To: r@x\n"}, "r@x\n", "joe@server", ""},
        capture_case{"FromAfterReplyToIgnored", {"Reply-To: r@x\n", "From: a@x\n"}, "r@x\n", "joe@server", ""},
        capture_case{"LastReplyToWins", {"Reply-To: r@x\n", "Reply-To: s@x\n"}, "s@x\n", "joe@server", ""},
        capture_case{"ToReplacesSender", {"To: me@here\n"}, "", "me@here\n", ""},
        capture_case{"LastToWins", {"To: one\n", "To: two\n"}, "", "two\n", ""},
        capture_case{"ManySpacesSkipped", {"To:     me\n"}, "", "me\n", ""},
        capture_case{"NoSpaceAfterColon", {"From:a@x\n"}, "a@x\n", "joe@server", ""},
        // Subject keeps the blank after its colon: the value starts at the ninth byte.
        capture_case{"SubjectKeepsSpaces", {"Subject:  Hi there\n"}, "", "joe@server", "  Hi there\n"},
        capture_case{"LastSubjectWins", {"Subject: a\n", "Subject: b\n"}, "", "joe@server", " b\n"},
        capture_case{"SubjectEmpty", {"Subject:"}, "", "joe@server", ""},
        // Only spaces are skipped.
        capture_case{"TabNotSkipped", {"To:\tme\n", "From:\t a\n"}, "\t a\n", "\tme\n", ""},
        capture_case{"WrongCaseNothing",
                     {"reply-to: r\n", "Reply-to: r\n", "FROM: a\n", "to: t\n", "SUBJECT: s\n", "subject: s\n"},
                     "", "joe@server", ""},
        // A prefix must start the piece.
        capture_case{"IndentedNothing", {" From: a\n", "> To: t\n"}, "", "joe@server", ""},
        capture_case{"SeparatorIsNoFromHeader", {"From a@x Mon Jan  1\n"}, "", "joe@server", ""},
        capture_case{"CrLfKept", {"From: a@x\r\n", "Subject: s\r\n"}, "a@x\r\n", "joe@server", " s\r\n"},
        capture_case{"PrefixOnly", {"To:\n", "Reply-To:"}, "", "\n", ""},
        capture_case{"OnlySpacesAfterPrefix", {"Reply-To:   "}, "", "joe@server", ""}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(CaptureHeaders, LongValuesAreCutAt119Characters)
{
    reply_capture cap{};
    std::string v(200, 'a');
    v[118] = 'L';  // the last kept character
    v[119] = 'X';  // the first one cut
    capture_message_piece(("Reply-To: " + v + "\n").c_str(), cap);
    capture_message_piece(("To:" + v).c_str(), cap);
    capture_message_piece(("Subject:" + v).c_str(), cap);
    for (const char* field : {cap.reply_address, cap.sender_text, cap.reply_subject}) {
        EXPECT_EQ(std::strlen(field), CAPTURE_MAX);
        EXPECT_EQ(field[118], 'L');
    }
}

TEST(CaptureHeaders, Exactly119FitsWhole)
{
    reply_capture cap{};
    std::string v(118, 'b');
    capture_message_piece(("From: " + v + "\n").c_str(), cap);
    EXPECT_EQ(std::string(cap.reply_address), v + "\n");
}

// At a selection: what R would take from the message before goes, and the
// next message's From line is taken as a first one.
TEST(CaptureHeaders, SelectionForgetsAllButTheSenderText)
{
    reply_capture cap{};
    for (const char* p : {"Reply-To: r@x\n", "To: me@here\n", "Subject: s\n"})
        capture_message_piece(p, cap);
    forget_shown_message(cap);
    EXPECT_STREQ(cap.reply_address, "");
    EXPECT_STREQ(cap.sender_text, "me@here\n");
    EXPECT_STREQ(cap.reply_subject, "");
    capture_message_piece("From: a@x\n", cap);
    EXPECT_STREQ(cap.reply_address, "a@x\n");
}

}  // namespace
