/*
 * Feeds queued header lines and a body through header_completer and compares the finished header
 * block, then checks the functions for display names, encoded words, full names and the mail
 * domain on their own. The order of calls matters: header lines go in first, one at a time, then
 * the body, and the block is asked for last, because what it holds depends on both. The time and
 * the two numbers handed to block are fixed and the zone is UTC, so Date and Message-ID can be
 * compared as literals.
 */
#include "host/message_headers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/scratch.h"
#include "support/utf8.h"

namespace {

// 26 Dec 2026 10:00:00 UTC.
constexpr int64_t NOW = 1798279200;

const submitter ANN{"ann", "Ann Smith", "example.org"};

std::string block_of(const std::string& headers, const std::string& body, const submitter& who = ANN)
{
    header_completer c;
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find('\n', at);
        // The line keeps its line feed. A last line without one runs to the end of the text, which
        // also ends the loop.
        end = end == std::string::npos ? headers.size() : end + 1;
        c.add_header_line(headers.data() + at, end - at);
        at = end;
    }
    c.note_body(body.data(), body.size());
    return c.block(who, NOW, 4242, 7);
}

// tz_ is constructed with the fixture, before SetUp runs, so the tzset there comes after TZ is
// set.
class HeaderBlock : public ::testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override { tzset(); }

private:
    test_support::scoped_env tz_{"TZ", "UTC"};
};

TEST_F(HeaderBlock, PlainAsciiMessageGetsDateIdAndFullFromButNoMime)
{
    // The two spaces after Subject: stay as queued, From is completed in its place, and the added
    // Date and Message-ID go last, before the empty line that ends the block.
    EXPECT_EQ(block_of("To: karl@example.net\nFrom: ann\nSubject:  Lunch on Thursday?\n", "Fine.\n"),
              "To: karl@example.net\n"
              "From: Ann Smith <ann@example.org>\n"
              "Subject:  Lunch on Thursday?\n"
              "Date: Sat, 26 Dec 2026 10:00:00 +0000\n"
              "Message-ID: <1798279200.4242.7@example.org>\n"
              "\n");
}

TEST_F(HeaderBlock, EightBitBodyGetsMimeHeadersAndAnAsciiSubjectStays)
{
    // The literal is broken after \x9f because a hex escape takes in all hex digits that follow,
    // and the letter e is one. The body is empty here: an 8-bit Subject is enough to bring the
    // MIME headers.
    std::string b = block_of("To: k@example.net\nFrom: ann\nSubject: Gr\xc3\xbc\xc3\x9f"
                             "e\n",
                             "");
    EXPECT_NE(b.find("Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n"), std::string::npos) << b;
    EXPECT_NE(b.find("MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                     "Content-Transfer-Encoding: 8bit\n\n"),
              std::string::npos)
        << b;

    // The other way round: only the body is 8-bit, so the MIME headers come and the Subject is not
    // encoded.
    std::string body_only = block_of("To: k@example.net\nSubject: plain\n", "M\xc3\xbcller\n");
    EXPECT_NE(body_only.find("Subject: plain\n"), std::string::npos) << body_only;
    EXPECT_NE(body_only.find("Content-Transfer-Encoding: 8bit\n"), std::string::npos) << body_only;
}

TEST_F(HeaderBlock, FromIsAddedWhenTheQueueHadNoneAndDateAndIdAreKept)
{
    // Without a full name the added From is the bare address in angle brackets. It goes right
    // after To, ahead of the queued Date and Message-ID, which are not written a second time.
    EXPECT_EQ(block_of("To: k@example.net\nDate: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <x@y>\n", "",
                       submitter{"bob", "", "host.example"}),
              "To: k@example.net\n"
              "From: <bob@host.example>\n"
              "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
              "Message-ID: <x@y>\n"
              "\n");
}

TEST(DisplayName, AtomsStandQuotedOtherwiseEncodedForEightBit)
{
    // A dot may not stand in an atom, so that name is quoted, and inside quotes a quote or
    // backslash gets a backslash before it. The line feed is dropped, since it would end the
    // header line.
    struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Ann Smith", "Ann Smith"},
        {"John Q. Public", "\"John Q. Public\""},
        {"Say \"hi\" \\o/", "\"Say \\\"hi\\\" \\\\o/\""},
        {"Bad\nName", "BadName"},
        {"J\xc3\xb6rg", "=?UTF-8?B?SsO2cmc=?="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_name(c.name), c.shown) << c.name;
}

TEST(EncodedWords, WordsHoldWholeCharactersAndAtMost75Characters)
{
    // 40 two-byte characters: a cut at 45 bytes would split the 23rd.
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "\xc3\xbc";
    std::string out = encoded_words(text);
    size_t at = 0;
    int words = 0;
    while (at < out.size()) {
        size_t end = out.find("\n ", at);
        std::string word = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Of 75 characters the opening =?UTF-8?B? takes 10 and the closing ?= takes 2. The 63 left
        // hold 15 base64 groups of four, which is 45 bytes of text.
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
        words++;
        at = end == std::string::npos ? out.size() : end + 2;
    }
    EXPECT_EQ(words, 2);
    // 44 bytes (22 characters) go in the first word, the rest in the second.
    EXPECT_EQ(out.substr(0, out.find("\n ")),
              "=?UTF-8?B?w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7w=?=");
}

// Gathers six bits a digit and gives out a byte once eight are there; bits left at the end are
// dropped. For w7w= that is 18 bits: the bytes C3 and BC, and two bits over.
std::string from_base64(const std::string& in)
{
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int have = 0;
    for (char c : in) {
        size_t v = digits.find(c);
        if (v == std::string::npos)
            break;  // the padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xFF);
        }
    }
    return out;
}

// 4-byte characters after 0 to 3 ASCII bytes: a word's end falls at each
// byte of one. Every word holds whole characters, and the words give the
// text back.
TEST(EncodedWords, FourByteCharactersAtEveryShiftStayWhole)
{
    for (size_t ascii = 0; ascii <= 3; ascii++) {
        std::string text(ascii, 'a');
        for (int i = 0; i < 30; i++)
            text += "\xf0\x9f\x98\x80";
        std::string out = encoded_words(text), joined;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find("\n ", at);
            std::string word = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
            // Skips the ten characters of =?UTF-8?B?. The closing ?= can stay on, because
            // from_base64 stops at the first character that is no digit.
            std::string bytes = from_base64(word.substr(10));
            EXPECT_TRUE(test_support::well_formed_utf8(bytes)) << ascii << " ASCII bytes first: " << word;
            joined += bytes;
            at = end == std::string::npos ? out.size() : end + 2;
        }
        EXPECT_EQ(joined, text) << ascii << " ASCII bytes first";
    }
}

TEST(FullName, FirstFieldOfTheCommentWithAmpersandAsLogin)
{
    // The name ends at the first comma, and & becomes the login with a capital: bob gives Bob. An
    // empty or null field gives an empty name.
    EXPECT_EQ(full_name_from_gecos("Ann Smith,Room 12,555-1234,", "ann"), "Ann Smith");
    EXPECT_EQ(full_name_from_gecos("& Jones", "bob"), "Bob Jones");
    EXPECT_EQ(full_name_from_gecos("", "bob"), "");
    EXPECT_EQ(full_name_from_gecos(nullptr, "bob"), "");
}

TEST(MailDomain, GivenThenMailnameThenHostName)
{
    test_support::scratch_folder dir;
    std::string mailname = dir.at("mailname");
    // Only the first word of the first line counts, without the spaces before it.
    test_support::spit(mailname, "  mail.example.org extra\nsecond\n");
    EXPECT_EQ(mail_domain("given.example", mailname.c_str()), "given.example");
    EXPECT_EQ(mail_domain(nullptr, mailname.c_str()), "mail.example.org");
    EXPECT_EQ(mail_domain("", mailname.c_str()), "mail.example.org");
    std::string missing = dir.at("none");
    // The host name differs between machines, so all that can be asked is that there is one.
    EXPECT_FALSE(mail_domain(nullptr, missing.c_str()).empty());
    test_support::spit(mailname, "\n");
    // A file with a blank first line counts as no file: both fall back to the host name.
    EXPECT_EQ(mail_domain(nullptr, mailname.c_str()), mail_domain(nullptr, missing.c_str()));
}

}  // namespace
