// The text view's room: pieces, kinds and the MIME rules on small messages.
#include "view/text_view.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"

namespace {

// Feeds small messages, written to a scratch mailbox file, to the text view and compares what
// comes out with the exact bytes expected. Most tests go through view(), which puts SEP before the
// message, lets pieces() write the file and read it back through view_pieces, and returns the
// joined text without the separator. Tests that need another byte range call pieces() themselves,
// and the ones about a stopping sink and a failing read call view_message and view_pieces
// directly. Converters are small shell scripts written into the same scratch folder.
const std::string SEP = "From a@example.org Mon Jan  1 00:00:00 2024\n";

// result belongs to the last view() call. pieces() does not set it, so a test that calls pieces()
// must use the value returned.
class TextView : public test_support::scratch_test {
protected:
    // Every piece of the message (the separator line added), joined.
    std::string view(const std::string& message, const view_settings& s = view_settings{})
    {
        // An end of -1 stands for the size of the file, so the range takes in the separator line
        // and the whole message.
        result = pieces(SEP + message, 0, -1, s);
        std::string all;
        for (const std::string& p : result.pieces)
            all += p;
        // The separator is cut off by its length, not by its text. The min keeps substr from
        // throwing when fewer bytes came out than SEP has, as after a failed read: the result is
        // then empty and the caller's comparison fails.
        return all.substr(std::min(all.size(), SEP.size()));
    }

    // begin and end are byte offsets into bytes, and a negative end means up to its size. A test
    // can so put more in the file than the range covers.
    view_result pieces(const std::string& bytes, int64_t begin, int64_t end,
                       const view_settings& s = view_settings{})
    {
        test_support::spit(at("box"), bytes);
        int fd = ::open(at("box").c_str(), O_RDONLY);
        // The fatal ASSERT_ macros return without a value, which a function that returns a
        // view_result cannot do, so a failed open is recorded and the call goes on.
        EXPECT_GE(fd, 0);
        view_result r = view_pieces(fd, begin, end < 0 ? static_cast<int64_t>(bytes.size()) : end, s);
        ::close(fd);
        return r;
    }

    // pieces and kinds run in step, and index 0 is the separator that view() added, so a message's
    // own pieces begin at index 1.
    view_result result;
};

TEST_F(TextView, KindsOfThePieces)
{
    // X-Other gives no piece at all. The empty line that ends the header block gives one, and it
    // counts as VIEW_HEADER, hence two of that kind before the body.
    view("Subject: s\nX-Other: not shown\n\nbody\n");
    std::vector<std::string> want = {SEP, "Subject: s\n", "\n", "body\n"};
    EXPECT_EQ(result.pieces, want);
    std::vector<view_kind> kinds = {VIEW_SEPARATOR, VIEW_HEADER, VIEW_HEADER, VIEW_BODY};
    EXPECT_EQ(result.kinds, kinds);
    EXPECT_TRUE(result.ok);
}

TEST_F(TextView, ShownFieldsInStoredOrderUnfoldedAndDecoded)
{
    // Names match in any case and come out in one spelling, and a field that occurs twice is shown
    // twice. In the first field each line end with the tab or blanks after it becomes one blank,
    // and the blank after "more" is dropped. The expected Cc literal is split because a hex escape
    // would take the following "e" as one more digit.
    EXPECT_EQ(view("subject: =?UTF-8?Q?caf=C3=A9?=\r\n\tand\r\n   more \r\n"
                   "Received: x\r\n"
                   "cc: =?UTF-8?B?WsO2ZQ==?= <z@example.org>\r\n"
                   "reply-to: r@example.org\r\n"
                   "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                   "X-Subject: no\r\n"
                   "Subject: =?UTF-8?Q?a=0Ab?=\r\n"
                   "\r\n"),
              "Subject: caf\xC3\xA9 and more\n"
              "Cc: Z\xC3\xB6"
              "e <z@example.org>\n"
              "Reply-To: r@example.org\n"
              "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
              // A decoded line feed is a blank: a value is one line.
              "Subject: a b\n"
              "\n");
}

// A line of 200 two-byte characters: pieces of 156 bytes, as a cut at 157
// would fall inside one.
TEST_F(TextView, LongLinesInPiecesOfWholeCharacters)
{
    std::string line;
    for (int i = 0; i < 200; i++)
        line += "\xC3\xA9";
    // The line has 400 bytes: two pieces of 156 make 312, and the last 88 go out together with the
    // line feed.
    view("Subject: s\n\n" + line + "\n");
    // Fatal, because the lines below index up to piece 5. The six are the separator, the subject,
    // the empty line and three pieces of the long line.
    ASSERT_EQ(result.pieces.size(), 6u);
    EXPECT_EQ(result.pieces[3], line.substr(0, 156));
    EXPECT_EQ(result.pieces[4], line.substr(156, 156));
    EXPECT_EQ(result.pieces[5], line.substr(312) + "\n");
}

TEST_F(TextView, ExactlyTheLimitThenTheLineEnd)
{
    // 157 bytes fill a piece exactly, so the line feed no longer fits and becomes a piece of its
    // own. The message starts with an empty line, that is, with a header block that has no fields.
    std::string line(157, 'x');
    view("\n" + line + "\n");
    std::vector<std::string> want = {SEP, "\n", line, "\n"};
    EXPECT_EQ(result.pieces, want);
}

// charset goes into the Content-Type field as written, bytes is the body in that charset, and utf8
// is what the view must make of it.
struct charset_case {
    const char* charset;
    std::string bytes;
    std::string utf8;
};

TEST_F(TextView, CharsetsConvertedToUtf8)
{
    // Encodings of the same text share one expected value, so a wrong table shows up as a
    // difference between neighbours. In ISO-8859-15 the byte A4 is the euro sign, which ISO-8859-1
    // does not have.
    const charset_case cases[] = {
        {"us-ascii", "plain", "plain"},
        {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"windows-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"iso-2022-jp", "\x1B$B$3$s\x1B(B", "\xE3\x81\x93\xE3\x82\x93"},
        {"shift_jis", "\x82\xB1\x82\xF1", "\xE3\x81\x93\xE3\x82\x93"},
        {"euc-jp", "\xA4\xB3\xA4\xF3", "\xE3\x81\x93\xE3\x82\x93"},
        {"gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"gb18030", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"big5", "\xA7\x41\xA6\x6E", "\xE4\xBD\xA0\xE5\xA5\xBD"},
    };
    for (const charset_case& c : cases) {
        // With 8bit the body reaches the conversion undecoded. Content-Type is not among the
        // fields shown, so just the empty line precedes the text.
        EXPECT_EQ(view(std::string("Content-Type: text/plain; charset=") + c.charset +
                       "\nContent-Transfer-Encoding: 8bit\n\n" + c.bytes + "\n"),
                  "\n" + c.utf8 + "\n")
            << c.charset;
    }
}

// Text is UTF-8 on the screen: well-formed UTF-8 stays, another byte of
// undeclared (or us-ascii) text is read as windows-1252; one that breaks
// declared UTF-8 is U+FFFD.
TEST_F(TextView, EightBitTextMadeUtf8)
{
    // A sequence that is not well-formed is read byte by byte: E2 80 before the boundary lacks its
    // third byte, so E2 becomes C3 A2 and 80 becomes E2 82 AC. 81 has no windows-1252 character
    // and becomes U+FFFD. In the From case 85 and 9F each turn into a blank, and the second stands
    // beside the blank before the address, which makes two.
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"undeclared, UTF-8 kept", "\ncaf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n",
         "\ncaf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n"},
        {"undeclared, Latin-1 and windows-1252", "\ncaf\xE9 \x93q\x94 \x81\n",
         "\ncaf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xEF\xBF\xBD\n"},
        {"us-ascii, a byte of quoted-printable",
         "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: quoted-printable\n\n"
         "a=AFb =C3\n",
         "\na\xC2\xAF"
         "b \xC3\x83\n"},
        {"a character cut by the end of the part",
         "Content-Type: multipart/mixed; boundary=M\n\n--M\n\nx\xE2\x80\n--M\n\ny\n--M--\n",
         "\nx\xC3\xA2\xE2\x82\xAC\ny\n"},
        {"declared UTF-8 that is not", "Content-Type: text/plain; charset=utf-8\n\nok \xC3\xA9 bad \xE9 \xC3\n",
         "\nok \xC3\xA9 bad \xEF\xBF\xBD \xEF\xBF\xBD\n"},
        {"overlong and surrogate forms are no UTF-8", "\n\xC0\xAF \xED\xA0\x80\n",
         "\n\xC3\x80\xC2\xAF \xC3\xAD\xC2\xA0\xE2\x82\xAC\n"},
        {"a charset that does not convert stays as it stands",
         "Content-Type: text/plain; charset=x-none\n\n\xE9\n",
         "\n[charset x-none: shown as it stands]\n\xE9\n"},
        {"raw header bytes as windows-1252, C1 controls as blanks",
         "Subject: caf\xE9 \x80\nFrom: =?iso-8859-1?Q?a=85b=9F?= <a@example.org>\n\n",
         "Subject: caf\xC3\xA9 \xE2\x82\xAC\nFrom: a b  <a@example.org>\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(view(c.message), c.shown) << c.name;
}

// What GMime cannot read shows as it stands, or as a part line: nothing of
// the message vanishes.
TEST_F(TextView, WhatDoesNotParseStillShows)
{
    // Far longer than one piece. view() joins the pieces again, so the expected text can hold the
    // line whole and a single lost byte fails the case.
    std::string long_line(6000, 'Q');
    // In the zip case the base64 line is neither a field nor, to GMime, content. It must come out
    // as text before the part line, which then counts 0 bytes.
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        // GMime skips a line that is no field; the empty line after it ends
        // the block.
        {"a header block ended by a line of one blank",
         "Subject: s\n \nHi all...\n\nbody\n",
         "Subject: s\n\nHi all...\n\nbody\n"},
        {"a part's base64 right after its fields",
         "Content-Type: multipart/mixed; boundary=M\n\n--M\n\ntext\n"
         "--M\nContent-Type: application/zip\nContent-Disposition: attachment; filename=a.zip\n"
         "UEsDBA==\n--M--\n",
         "\ntext\nUEsDBA==\n[part 2: application/zip: a.zip, 0 bytes]\n"},
        // A line that long makes GMime leave the part out.
        {"a part's long base64 line right after its fields",
         "Content-Type: multipart/mixed; boundary=M\n\n--M\n\ntext\n"
         "--M\nContent-Type: application/zip\nContent-Disposition: attachment\n" +
             long_line + "\n--M--\n",
         "\ntext\n--M\nContent-Type: application/zip\nContent-Disposition: attachment\n" +
             long_line + "\n--M--\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(view(c.message), c.shown) << c.name;
}

TEST_F(TextView, PartsByTheirStructure)
{
    // Part numbers count text that is shown as well as parts that get a line, and an alternative
    // counts once, for the form chosen: the image after it is part 2. Sizes are those of the
    // decoded content: eight base64 characters make 6 bytes, and "a=3Db=" continued by "c" makes
    // the 4 bytes "a=bc".
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"alternative without plain: its html",
         "Content-Type: multipart/alternative; boundary=A\n\n"
         "--A\nContent-Type: text/enriched\n\n<bold>x</bold>\n"
         "--A\nContent-Type: text/html\n\n<p>h</p>\n--A--\n",
         "\n[part 1: text/html: no HTML converter (install w3m or set MDMAIL_HTML)]\n"},
        {"signed: the text, then the signature's line",
         "Content-Type: multipart/signed; boundary=S; protocol=\"application/pgp-signature\"\n\n"
         "--S\nContent-Type: text/plain\n\nsigned text\n"
         "--S\nContent-Type: application/pgp-signature; name=signature.asc\n\nSIG\n--S--\n",
         "\nsigned text\n[part 2: application/pgp-signature: signature.asc, 3 bytes]\n"},
        {"a text attachment is a line; html beside plain too",
         "Content-Type: multipart/mixed; boundary=M\n\n"
         "--M\nContent-Type: text/plain\n\none\n"
         "--M\nContent-Type: text/html\n\n<p>same</p>\n"
         "--M\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\nnotes\n"
         "--M\nContent-Type: text/plain\n\ntwo\n--M--\n",
         "\none\n[part 2: text/html: 11 bytes]\n[part 3: text/plain: notes.txt, 5 bytes]\ntwo\n"},
        {"related inside alternative inside mixed",
         "Content-Type: multipart/mixed; boundary=M\n\n"
         "--M\nContent-Type: multipart/alternative; boundary=A\n\n"
         "--A\nContent-Type: text/plain\n\nplain\n"
         "--A\nContent-Type: multipart/related; boundary=R\n\n"
         "--R\nContent-Type: text/html\n\n<p>x</p>\n--R--\n"
         "--A--\n"
         "--M\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--M--\n",
         "\nplain\n[part 2: image/gif: 6 bytes]\n"},
        // The line end before a boundary belongs to the boundary.
        {"quoted-printable and 8bit sizes",
         "Content-Type: multipart/mixed; boundary=M\n\n"
         "--M\nContent-Type: application/x-a\nContent-Transfer-Encoding: quoted-printable\n\na=3Db=\nc\n"
         "--M\nContent-Type: application/x-b\n\nabc\n--M--\n",
         "\n[part 1: application/x-a: 4 bytes]\n[part 2: application/x-b: 3 bytes]\n"},
        {"no content type: text/plain",
         "Subject: s\n\nas is =3D\n",
         "Subject: s\n\nas is =3D\n"},
        // GMime takes these for application/octet-stream.
        {"a type with no subtype: text/plain",
         "Content-Type: text; charset=iso-8859-1\n\ncaf\xE9\n",
         "\ncaf\xC3\xA9\n"},
        {"a type that does not parse: text/plain, us-ascii",
         "Content-Type: multipart/mixed; boundary=M\n\n"
         "--M\nContent-Type: text\n\ncaf\xE9\n"
         "--M\nContent-Type: /\nContent-Disposition: attachment\n\nabc\n--M--\n",
         "\ncaf\xC3\xA9\n[part 2: text/plain: 3 bytes]\n"},
        {"a real application/octet-stream stays one",
         "Content-Type: application/octet-stream\n\nabc\n",
         "\n[part 1: application/octet-stream: 4 bytes]\n"},
        // No boundary line ends the last part ("abc--M--" is none, as a
        // boundary begins a line): its last line end is its own.
        {"a last part that no boundary line ends",
         "Content-Type: multipart/mixed; boundary=M\n\n"
         "--M\nContent-Type: application/x-a\n\nabc--M--\n",
         "\n[part 1: application/x-a: 9 bytes]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(view(c.message), c.shown) << c.name;
}

// Nesting as deep as anyone likes costs neither the stack nor a crash.
TEST_F(TextView, DeepNesting)
{
    // The first Content-Type belongs to the message's own header, and each later one is the header
    // of the part opened just before it.
    std::string m = "Subject: deep\n";
    std::string tail;
    for (int i = 0; i < 200; i++) {
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
             std::to_string(i) + "\n";
        // Prepending puts the closing lines in the order b199 to b0, so the innermost multipart is
        // closed first.
        tail = "--b" + std::to_string(i) + "--\n" + tail;
    }
    m += "Content-Type: text/plain\n\ndeepest\n" + tail;
    std::string shown = view(m);
    // The 15 bytes are the subject line and the empty line. How the deepest text is shown is left
    // open; the view just has to finish with ok set.
    EXPECT_EQ(shown.substr(0, 15), "Subject: deep\n\n");
    EXPECT_TRUE(result.ok);
}

// GMime keeps every part and the header block in memory: past 2000 lines
// that may open a part, or 256 KiB of header, the parse is given no more
// and the rest is shown as it stands.
TEST_F(TextView, ParseBoundsShowTheRestAsItStands)
{
    // Each part takes 31 bytes of the message, which is what lets the start of the unparsed rest
    // be computed as 2000 * 31 below.
    std::string parts;
    for (int i = 0; i < 2100; i++)
        parts += "--B\nContent-Type: image/png\n\nx\n";
    std::string shown = view("Content-Type: multipart/mixed; boundary=B\n\n" + parts + "--B--\n");
    // Part 1999 has 1 byte, as its line end belongs to the next boundary. Part 2000 is the last
    // one parsed: no boundary follows it within the parsed text, so it keeps its line end and has
    // 2.
    std::string last = "[part 1999: image/png: 1 bytes]\n[part 2000: image/png: 2 bytes]\n";
    ASSERT_NE(shown.find(last), std::string::npos);
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both long texts when they
    // differ.
    EXPECT_TRUE(shown.substr(shown.find(last) + last.size()) == parts.substr(2000 * 31) + "--B--\n");

    std::string value(300 * 1024, 'y');
    shown = view("Subject: s\nX-Long: " + value + "\n\nbody\n");
    // The 19 bytes before the value count towards the 256 KiB. So 262144 - 19 = 262125 bytes of
    // the value fall inside the parsed header and are not shown, X-Long being no shown field, and
    // the other 45075 appear as body text.
    size_t header = std::string("Subject: s\nX-Long: ").size();
    EXPECT_TRUE(shown == "Subject: s\n\n" + value.substr(256 * 1024 - header) + "\n\nbody\n")
        << shown.substr(0, 100);
}

TEST_F(TextView, ForwardedMessageInside)
{
    // The first empty line ends the outer header block, which has no field to show. The inner
    // message then gets its own header fields, empty line and body.
    EXPECT_EQ(view("Content-Type: message/rfc822\n\n"
                   "From: inner@example.org\nSubject: inner\n\ninner body\n"),
              "\n[forwarded message]\nFrom: inner@example.org\nSubject: inner\n\ninner body\n");
    // An empty one has an empty header block too.
    EXPECT_EQ(view("Content-Type: message/rfc822\n\n"), "\n[forwarded message]\n\n");
    // The same at the end of a multipart that is never closed: the input stops right after the
    // part's fields.
    EXPECT_EQ(view("Content-Type: multipart/mixed; boundary=M\n\n--M\n\nx\n"
                   "--M\nContent-Type: message/rfc822\n\n"),
              "\nx\n[forwarded message]\n\n");
}

// The message ends where the range ends, whatever follows; nothing
// decoded ends it.
TEST_F(TextView, TheRangeBoundsTheMessage)
{
    // =46 decodes to "F", so the decoded body has a line that begins like a separator and must
    // still be plain body text.
    std::string first = SEP + "Content-Transfer-Encoding: quoted-printable\n\n=46rom inside\n";
    std::string second = "From b@example.org Tue Jan  2 00:00:00 2024\nSubject: second\n\nx\n";
    // The range stops at the end of first although the file goes on, so nothing of the second
    // message may appear.
    view_result r = pieces(first + second, 0, static_cast<int64_t>(first.size()));
    std::vector<std::string> want = {SEP, "\n", "From inside\n"};
    EXPECT_EQ(r.pieces, want);
}

TEST_F(TextView, SeparatorAloneAndEmptyRange)
{
    // Six bytes without a line feed: the separator comes out as it stands, and no empty header
    // line is made up after it.
    view_result r = pieces("From x", 0, 6);
    EXPECT_EQ(r.pieces, std::vector<std::string>{"From x"});
    // begin equals end in the middle of the file, which gives no pieces rather than an error.
    r = pieces("From x\n", 3, 3);
    EXPECT_TRUE(r.pieces.empty());
}

// left is the number of pieces still wanted, and calls counts those delivered, so a call made
// after the sink refused would show.
struct stop_after {
    int left;
    int calls = 0;
};

// Returns true to ask for more. With left at 4 the first three calls return true and the fourth
// returns false.
bool counted(void* context, const view_piece&)
{
    auto* s = static_cast<stop_after*>(context);
    s->calls++;
    return --s->left > 0;
}

// A sink that wants no more gets no more, and no converter runs for it.
TEST_F(TextView, StopsWhenTheSinkSaysSo)
{
    // A marker file: the converter script creates it before doing anything else, so its absence
    // shows that the script did not run.
    std::string ran = at("ran");
    test_support::spit(at("conv"), "#!/bin/sh\ntouch '" + ran + "'\ncat\n");
    ::chmod(at("conv").c_str(), 0755);
    view_settings s;
    s.converter = {at("conv")};
    // The four pieces wanted are the separator, the subject, the empty line and "one"; "two" and
    // the html part lie beyond the stop.
    std::string box = SEP + "Subject: s\nContent-Type: multipart/mixed; boundary=M\n\n"
                            "--M\nContent-Type: text/plain\n\none\ntwo\n"
                            "--M\nContent-Type: text/html\n\n<p>h</p>\n--M--\n";
    test_support::spit(at("box"), box);
    int fd = ::open(at("box").c_str(), O_RDONLY);
    stop_after stop{4};
    // Being stopped by the sink is no failure, so the return value is still true.
    EXPECT_TRUE(view_message(fd, 0, static_cast<int64_t>(box.size()), s, counted, &stop));
    ::close(fd);
    EXPECT_EQ(stop.calls, 4);
    EXPECT_FALSE(test_support::exists(ran));
}

TEST_F(TextView, ConverterLimits)
{
    const std::string html = "Content-Type: text/html\n\n<p>x</p>\n";
    // yes never ends by itself, so the output limit has to stop it.
    test_support::spit(at("loud"), "#!/bin/sh\nyes 0123456789\n");
    // exec replaces the shell with sleep, so the process started is the sleeping one and there is
    // no child left to outlive it. The 20 seconds are far beyond the limit of one.
    test_support::spit(at("slow"), "#!/bin/sh\necho begun\nexec sleep 20\n");
    test_support::spit(at("fails"), "#!/bin/sh\necho half\nexit 3\n");
    for (const char* p : {"loud", "slow", "fails"})
        ::chmod(at(p).c_str(), 0755);
    view_settings s;
    s.converter_seconds = 1;
    s.converter_output_limit = 30;
    s.converter = {at("loud")};
    std::string shown = view(html, s);
    // Two lines of 11 bytes and 8 bytes of the third make the 30. A line feed is added after the
    // cut text so that the note starts on its own line.
    EXPECT_EQ(shown, "\n0123456789\n0123456789\n01234567\n[part 1: text/html: " + at("loud") +
                         " output cut at 30 bytes]\n");
    s.converter = {at("slow")};
    EXPECT_EQ(view(html, s),
              "\nbegun\n[part 1: text/html: " + at("slow") + " stopped after 1 seconds]\n");
    s.converter = {at("fails")};
    // Output written before the failure is kept, and the status follows it.
    EXPECT_EQ(view(html, s), "\nhalf\n[part 1: text/html: " + at("fails") + " ended with status 3]\n");
}

TEST_F(TextView, ConverterWordsFromTheEnvironment)
{
    {
        // Words are split at blanks and tabs, and those at either end make no empty words.
        test_support::scoped_env e("MDMAIL_HTML", "  lynx -dump\t-stdin ");
        view_settings s = view_settings_from_environment();
        EXPECT_EQ(s.converter, (std::vector<std::string>{"lynx", "-dump", "-stdin"}));
        EXPECT_FALSE(s.converter_is_default);
    }
    {
        test_support::scoped_env e("MDMAIL_HTML", "");
        view_settings s = view_settings_from_environment();
        // at() throws on an empty list, where [] would read outside it.
        EXPECT_EQ(s.converter.at(0), "w3m");
        EXPECT_TRUE(s.converter_is_default);
    }
}

// A read that fails is said to the caller.
TEST_F(TextView, ReadFailureIsReported)
{
    // A directory opens for reading, but read() on it fails, for root too, so the failure comes
    // from the read and not from the open.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The range is not empty, as an empty one would give no pieces without any error.
    view_result r = view_pieces(fd, 0, 100, view_settings{});
    ::close(fd);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.pieces.empty());
}

}  // namespace
