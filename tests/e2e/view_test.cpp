// The text view (MDMAIL_VIEW=text) on the real binary: one small message of
// each MIME kind, its screen byte for byte; the switch; R and W in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// Runs the mdmail binary with text_view's settings on a fresh e2e::drive and compares what comes
// out with expected text. The path is the same in nearly all tests: text_view sets the user and
// the view, d.spool stores one or two messages, d.run feeds the keys, and shown cuts the display
// out of the output. Environment entries and helper scripts have to be in place before d.run. The
// constants here are the fixed parts of that output, so a change to a prompt's colour or wording
// in mdmail shows up in them first.
const std::string CLEAR = "\033[2J\033[H";
const std::string END = "\033[33;1mEnd of messages>\033[37;0m";
const std::string PAGE = "\033[1mPress <RETURN>\033[0m";
const std::string SEP = "From a@example.org Mon Jan  1 00:00:00 2024\n";

// The screen of the display: from its clear to the prompt after it.
std::string shown(const e2e::run_result& r)
{
    // A missing clear or prompt gives a text in angle brackets that holds the output itself. It
    // can equal no expected screen, so the comparison fails and prints what mdmail really wrote.
    auto from = r.out.find(CLEAR);
    if (from == std::string::npos)
        return "<no display in: " + r.out + ">";
    std::string s = r.out.substr(from);
    // What follows the first prompt is cut off and so not compared. A caller that needs to check
    // later output must look at r.out.
    auto at = s.find(END);
    return at == std::string::npos ? "<no prompt after: " + s + ">" : s.substr(0, at);
}

// Gives the part that the tests share. A test that wants another MDMAIL_VIEW must set it after
// this call, as SwitchValues does, or its value is overwritten.
void text_view(e2e::drive& d)
{
    d.fake_net("joe", "example.org");
    d.env["MDMAIL_VIEW"] = "text";
}

// Looks in three fixed folders and does not read PATH, so a program installed elsewhere counts as
// absent and its test is skipped.
bool on_path(const char* program)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// One stored message and the screen it must give. Neither text holds the separator line, since the
// test puts SEP before both.
struct view_case {
    const char* name;
    std::string message;  // after the separator line
    std::string screen;   // after the clear and the separator line
};

// Sizes on the part lines are those of the decoded data: in MixedWithAPdf the 20 base64 characters
// of the PDF make 5 groups of 3 bytes, 15 in all, and the 12 of the image, one of them padding,
// make 8. Parts are counted from 1 and the shown text is part 1, so the PDF is part 2. Headers
// such as Received and Content-Type are in the messages but not on the screens.
const std::vector<view_case> CASES = {
    {"QuotedPrintableLatin1",
     "Received: from mx by mx2\n\tfor <bob@example.org>\n"
     "From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.org>\n"
     "To: bob@example.org\n"
     "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n and =?UTF-8?X?abc?=\n"
     "Content-Type: text/plain; charset=iso-8859-1\n"
     "Content-Transfer-Encoding: quoted-printable\n"
     "\n"
     "Caf=E9 cr=E8me, a soft =\nbreak.\n"
     "=46rom here on it is text.\n",
     "From: Andr\xC3\xA9 <andre@example.org>\n"
     "To: bob@example.org\n"
     "Subject: Gr\u00fc\u00dfe and =?UTF-8?X?abc?=\n"
     "\n"
     "Caf\xC3\xA9 cr\xC3\xA8me, a soft break.\n"
     "From here on it is text.\n"},
    {"Base64Utf8WithCrLf",
     "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
     "Subject: plain\r\n"
     "Content-Type: text/plain; charset=UTF-8\r\n"
     "Content-Transfer-Encoding: base64\r\n"
     "\r\n"
     "4oCcSGVsbG/igJ0NCnNlY29uZCBsaW5lDQo=\r\n",
     "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
     "Subject: plain\n"
     "\n"
     "\xE2\x80\x9CHello\xE2\x80\x9D\n"
     "second line\n"},
    {"AlternativeShowsItsPlainPart",
     "From: a@example.org\n"
     "Subject: alt\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/alternative; boundary=\"b1\"\n"
     "\n"
     "--b1\n"
     "Content-Type: text/plain; charset=us-ascii\n"
     "\n"
     "Plain words.\n"
     "--b1\n"
     "Content-Type: text/html\n"
     "\n"
     "<p>HTML words.</p>\n"
     "--b1--\n",
     "From: a@example.org\n"
     "Subject: alt\n"
     "\n"
     "Plain words.\n"},
    {"MixedWithAPdf",
     "From: a@example.org\n"
     "To: b@example.org\n"
     "Cc: c@example.org\n"
     "Subject: report\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"XX\"\n"
     "\n"
     "This is a multi-part message in MIME format.\n"
     "--XX\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "Content-Transfer-Encoding: 8bit\n"
     "\n"
     "See the report.\n"
     "--XX\n"
     "Content-Type: application/pdf; name=\"r.pdf\"\n"
     "Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9port.pdf?=\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "JVBERi0xLjQKJcfsj6IK\n"
     "--XX\n"
     "Content-Type: image/png\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "iVBORw0KGgo=\n"
     "--XX--\n",
     "From: a@example.org\n"
     "To: b@example.org\n"
     "Cc: c@example.org\n"
     "Subject: report\n"
     "\n"
     "See the report.\n"
     "[part 2: application/pdf: r\xC3\xA9port.pdf, 15 bytes]\n"
     "[part 3: image/png: 8 bytes]\n"},
    {"ForwardedMessage",
     "From: a@example.org\n"
     "Subject: Fwd: news\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"F\"\n"
     "\n"
     "--F\n"
     "Content-Type: text/plain\n"
     "\n"
     "Look at this.\n"
     "--F\n"
     "Content-Type: message/rfc822\n"
     "\n"
     "Received: by x\n"
     "From: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\n"
     "Subject: news\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "Content-Transfer-Encoding: quoted-printable\n"
     "\n"
     "It is =E2=82=AC5.\n"
     "--F--\n",
     "From: a@example.org\n"
     "Subject: Fwd: news\n"
     "\n"
     "Look at this.\n"
     "[forwarded message]\n"
     "From: Zo\xC3\xAB <zoe@example.org>\n"
     "Subject: news\n"
     "\n"
     "It is \u20ac5.\n"},
    {"UnknownCharsetShownAsItStands",
     "Subject: odd\n"
     "Content-Type: text/plain; charset=x-no-such-charset\n"
     "\n"
     "Bytes \xE9 as stored.\n",
     "Subject: odd\n"
     "\n"
     "[charset x-no-such-charset: shown as it stands]\n"
     "Bytes \xE9 as stored.\n"},
    {"BrokenBase64FromTheBadLine",
     "Subject: broken\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "SGVsbG8K\n"
     "SGVs!!bG8K\n"
     "SGVsbG8K\n",
     "Subject: broken\n"
     "\n"
     "Hello\n"
     "SGVs!!bG8K\n"
     "SGVsbG8K\n"},
    {"UnknownEncodingAsItStands",
     "Subject: odd\n"
     "Content-Type: text/plain\n"
     "Content-Transfer-Encoding: x-rot13\n"
     "\n"
     "Uryyb =3D\n",
     "Subject: odd\n"
     "\n"
     "Uryyb =3D\n"},
    {"NoEndBoundaryRunsToTheEnd",
     "Subject: cut\n"
     "Content-Type: multipart/mixed; boundary=\"C\"\n"
     "\n"
     "--C\n"
     "Content-Type: text/plain\n"
     "\n"
     "first\n"
     "--C\n"
     "Content-Type: text/plain\n"
     "Content-Transfer-Encoding: quoted-printable\n"
     "\n"
     "second =3D 2\n",
     "Subject: cut\n"
     "\n"
     "first\n"
     "second = 2\n"},
    // GMime takes "text" for application/octet-stream.
    {"TypeWithoutSubtypeIsText",
     "Subject: =?iso-8859-1?Q?a=85b?=\n"
     "Content-Type: text\n"
     "\n"
     "caf\xE9 \x93q\x94\n",
     "Subject: a b\n"
     "\n"
     "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n"},
    {"HeaderEndsAtALineOfOneBlank",
     "Subject: s\n"
     " \n"
     "Hi all...\n"
     "\n"
     "Content-Type: multipart/mixed; boundary=M\n",
     "Subject: s\n"
     "\n"
     "Hi all...\n"
     "\n"
     "Content-Type: multipart/mixed; boundary=M\n"},
};

// Carries one view_case for each run of the test below. It has no state, as the drive is made
// inside the test.
class ViewKinds : public testing::TestWithParam<view_case> {};

TEST_P(ViewKinds, ScreenByteForByte)
{
    // Each case gets a drive of its own, so no mail or file of one case can reach the next.
    const view_case& c = GetParam();
    e2e::drive d;
    text_view(d);
    d.spool("joe", SEP + c.message);
    // The empty line at the first prompt shows message 1, and q at the prompt after it ends the
    // run.
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.status, 0);
    // Holds for the odd cases too: an unknown charset or broken base64 is told on the screen or
    // passed over, not on the error output.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(r), CLEAR + SEP + c.screen);
}

// The case's name becomes part of the test's name, so it must be unique in CASES and made of
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Kinds, ViewKinds, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<view_case>& i) { return i.param.name; });

// The accented letter is stored as =E9, one Latin-1 byte, while the tests expect the two UTF-8
// bytes C3 A9. With a converter that only strips tags, that change must come from mdmail.
const std::string HTML_ONLY = "Subject: html\n"
                              "Content-Type: text/html; charset=iso-8859-1\n"
                              "Content-Transfer-Encoding: quoted-printable\n"
                              "\n"
                              "<html><body><p>Caf=E9 <b>open</b></p></body></html>\n";

TEST(View, HtmlThroughTheConverterNamedByMdmailHtml)
{
    e2e::drive d;
    text_view(d);
    // Two blanks stand between the program and its option on purpose: the value is split into
    // words, and the run of blanks must not yield an empty argument.
    d.env["MDMAIL_HTML"] = "tohtml  --strip";
    // Records its arguments and gives back its input less the tags.
    d.script("tohtml", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nsed 's/<[^>]*>//g'\n");
    d.spool("joe", SEP + HTML_ONLY);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(r), CLEAR + SEP + "Subject: html\n\nCaf\xC3\xA9 open\n");
    // The script writes one argument a line, so this exact match proves that --strip was the sole
    // argument. An empty word would add a blank line, and a file name a line of its own.
    EXPECT_EQ(d.read("bin/tohtml.args"), "--strip\n");
}

TEST(View, HtmlThroughW3mByDefault)
{
    REQUIRE_OR_SKIP(on_path("w3m"), "w3m is not installed");
    e2e::drive d;
    text_view(d);
    d.spool("joe", SEP + HTML_ONLY);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.err, "");
    // w3m ends its page with an empty line.
    EXPECT_EQ(shown(r), CLEAR + SEP + "Subject: html\n\nCaf\xC3\xA9 open\n\n");
}

TEST(View, HtmlWithoutAConverterIsOneLine)
{
    // The message has no multipart, yet the line calls its body part 1: a single body is numbered
    // as a multipart's first part is.
    e2e::drive d;
    text_view(d);
    // Neither w3m nor anything else of the system's on PATH.
    d.env["PATH"] = d.bin;
    d.spool("joe", SEP + HTML_ONLY);
    auto r = d.run("\nq\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(r), CLEAR + SEP +
                            "Subject: html\n\n"
                            "[part 1: text/html: no HTML converter (install w3m or set "
                            "MDMAIL_HTML)]\n");
}

// A converter that fails: the view says so in one line after what it gave,
// and what it said on its error output stays off the screen.
struct converter_case {
    // Names the case in the test's name, under the same rules as in view_case.
    const char* name;
    // The value of MDMAIL_HTML, which may carry options after the program's name.
    const char* mdmail_html;
    const char* script;  // the program "conv" on PATH; null: none
    // The rest of the screen below the subject and its empty line: what the converter gave before
    // it failed, then the line that tells of the failure.
    const char* after_subject;
};

// RunsTooLong sleeps for 30 seconds against a limit of 10, so this case takes about ten seconds to
// run. Its exec lets sleep take over the shell's process, so that stopping the one process leaves
// no child behind with the output still open. CannotStart expects the program's name without its
// -x, followed by the system's text for ENOENT.
const converter_case CONVERTER_CASES[] = {
    {"RunsTooLong", "conv", "#!/bin/sh\necho partial\nexec sleep 30\n",
     "partial\n[part 1: text/html: conv stopped after 10 seconds]\n"},
    {"CannotStart", "no-such-converter -x", nullptr,
     "[part 1: text/html: no-such-converter: No such file or directory]\n"},
    {"SaysWhyOnItsErrorOutput", "conv", "#!/bin/sh\necho 'conv: cannot render' >&2\necho half\nexit 2\n",
     "half\n[part 1: text/html: conv ended with status 2]\n"},
};

class FailingConverter : public testing::TestWithParam<converter_case> {};

TEST_P(FailingConverter, IsSaidInOneLine)
{
    const converter_case& c = GetParam();
    e2e::drive d;
    text_view(d);
    d.env["MDMAIL_HTML"] = c.mdmail_html;
    // With no script the name in MDMAIL_HTML finds no program, which is the failure that case is
    // about.
    if (c.script != nullptr)
        d.script("conv", c.script);
    d.spool("joe", SEP + HTML_ONLY);
    auto r = d.run("\nq\n");
    // The converter's own complaint must not come through mdmail's error output either, which the
    // SaysWhyOnItsErrorOutput case puts to the test.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(r), CLEAR + SEP + "Subject: html\n\n" + c.after_subject);
}

INSTANTIATE_TEST_SUITE_P(View, FailingConverter, testing::ValuesIn(CONVERTER_CASES),
                         [](const testing::TestParamInfo<converter_case>& i) { return i.param.name; });

TEST(View, SwitchValues)
{
    // The subject is encoded so that the two views differ: the text view would show it decoded,
    // the raw one leaves it as it stands here.
    const std::string message = SEP + "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n\nbody\n";
    const std::string raw = CLEAR + message;
    // nullopt leaves the variable unset, which is not the same as setting it to an empty string;
    // both must give the raw view. "Text" shows that the values are matched with their case, and
    // that a wrong one gets a message but still a display.
    struct {
        std::optional<std::string> value;
        std::string err;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"raw", ""},
        {"Text", "MDMAIL_VIEW: takes raw (the message as stored) or text (MIME decoded); "
                 "showing raw\n"},
    };
    for (const auto& c : cases) {
        e2e::drive d;
        text_view(d);
        // Replaces the "text" that text_view has just set.
        d.env["MDMAIL_VIEW"] = c.value;
        d.spool("joe", message);
        auto r = d.run("\nq\n");
        EXPECT_EQ(r.err, c.err) << c.value.value_or("(unset)");
        EXPECT_EQ(shown(r), raw) << c.value.value_or("(unset)");
    }
}

// 30 body lines: the page prompt after the 21st shown line (the 18th of
// the body), q stops.
TEST(View, PagesAsTheRawDisplayDoes)
{
    // Three lines come before the body: the separator, the subject and the empty line. Page one
    // therefore has room for 21 - 3 = 18 body lines.
    std::string body, screen;
    for (int i = 1; i <= 30; i++) {
        body += "line " + std::to_string(i) + "\n";
        if (i <= 18)
            screen += "line " + std::to_string(i) + "\n";
    }
    e2e::drive d;
    text_view(d);
    // The second header line is not shown, so it must not use up a line of the page either.
    d.spool("joe", SEP + "Subject: long\nContent-Transfer-Encoding: 7bit\n\n" + body);
    // The first q answers the page prompt and the second the message prompt, which is why shown
    // still finds END, directly after PAGE.
    auto r = d.run("\nq\nq\n");
    EXPECT_EQ(shown(r), CLEAR + SEP + "Subject: long\n\n" + screen + PAGE);
    EXPECT_EQ(d.exists("cwd/msgtmp"), false);
}

// A quoted line is "> ", the text, one blank and CR LF. SEP ends in a newline, which has to be
// dropped before that ending is added.
const std::string QUOTED_SEP = "> " + SEP.substr(0, SEP.size() - 1) + " \r\n";

// Sets up a reply whose editor is a script, so that the tests can read both how the editor was
// called and the quote it was given.
class ViewReply : public testing::Test {
protected:
    void SetUp() override
    {
        text_view(d);
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = "+%d";
        // The script copies the quote while it exists, for msgtmp is mdmail's working file. It
        // changes nothing in it, so the reply that is sent is the quote alone.
        d.script("fed", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncp msgtmp \"$0.quote\"\n");
    }
    e2e::drive d;
};

// The quote is what the view showed; the reply goes to the decoded
// Reply-To with the decoded subject.
TEST_F(ViewReply, QuotesTheViewAndRepliesToTheDecodedHeaders)
{
    // The body holds a tab, which the quote gives as a single blank. Content-Type and the encoding
    // are not in the view and so must be missing from the quote.
    d.spool("joe", SEP +
                       "From: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\n"
                       "Reply-To: =?UTF-8?Q?Zo=C3=AB_List?= <list@example.org>\n"
                       "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n"
                       "Content-Type: text/plain; charset=utf-8\n"
                       "Content-Transfer-Encoding: quoted-printable\n"
                       "\n"
                       "Tab\there =E2=82=AC\n");
    // The keys show the message, ask for a reply, answer yes to sending it once the editor has
    // ended, and quit.
    auto r = d.run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(d.read("bin/fed.quote"),
              QUOTED_SEP +
                  "> From: Zo\xC3\xAB <zoe@example.org> \r\n"
                  "> Reply-To: Zo\xC3\xAB List <list@example.org> \r\n"
                  "> Subject: Gr\u00fc\u00dfe \r\n"
                  ">  \r\n"
                  "> Tab here \xE2\x82\xAC \r\n");
    EXPECT_EQ(d.read("bin/fed.args"), "+7\nmsgtmp\n");
    std::string queued = d.read("drive/PCSEND/joe");
    EXPECT_NE(queued.find("Zo\xC3\xAB List <list@example.org>"), std::string::npos) << queued;
    EXPECT_NE(queued.find("Gr\u00fc\u00dfe"), std::string::npos) << queued;
}

// Unlike HTML_ONLY this text starts with its separator line, so it can be spooled as it is and
// compared with a written file as a whole. AAEC decodes to the 3 bytes that the printed part line
// names.
const std::string MIXED = SEP +
                          "Subject: keep\n"
                          "Content-Type: multipart/mixed; boundary=\"K\"\n"
                          "\n"
                          "--K\n"
                          "Content-Type: text/plain\n"
                          "\n"
                          "text\n"
                          "--K\n"
                          "Content-Type: application/octet-stream\n"
                          "Content-Transfer-Encoding: base64\n"
                          "\n"
                          "AAEC\n"
                          "--K--\n";

TEST(View, WriteToAFileKeepsTheMessageAsStored)
{
    e2e::drive d;
    text_view(d);
    // A second message follows so that the file must also end at the right place: a copy that ran
    // on to the end of the mailbox would hold it too.
    d.spool("joe", MIXED + "From b@example.org Tue Jan  2 00:00:00 2024\nSubject: next\n\nx\n");
    auto r = d.run("\nw\nkept.txt\nq\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("cwd/kept.txt"), MIXED);
}

TEST(View, WriteToAPrinterPrintsTheView)
{
    e2e::drive d;
    text_view(d);
    // Stands in for the print command and keeps its standard input beside the script, where the
    // test reads it.
    d.script("lpr", "#!/bin/sh\ncat > \"$0.out\"\n");
    d.spool("joe", MIXED);
    auto r = d.run("\nw\nPRN\nq\n");
    EXPECT_EQ(r.err, "");
    // Printed lines end in a blank and CR LF like quoted ones, but without the "> ". The
    // attachment is printed as its one line, not as data.
    EXPECT_EQ(d.read("bin/lpr.out"), SEP.substr(0, SEP.size() - 1) +
                                         " \r\n"
                                         "Subject: keep \r\n"
                                         " \r\n"
                                         "text \r\n"
                                         "[part 2: application/octet-stream: 3 bytes] \r\n");
}

}  // namespace
