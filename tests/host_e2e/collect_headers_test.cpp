// What a recipient sees of a message collect hands on: read back by
// Python's email package, as a mail program would read it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_e2e/host_harness.h"

namespace {

using host_e2e::slurp;
using host_e2e::spit;

// Prints what a reader finds: the From's name and address, the decoded
// Subject, whether Date and Message-ID are well formed, the MIME headers,
// the decoded body, and any defect the parser noticed.
const char* const CHECK_PY = R"PY(
import email, email.policy, email.utils, re, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
print('from-name', m['From'].addresses[0].display_name)
print('from-addr', m['From'].addresses[0].addr_spec)
print('subject', m['Subject'])
print('date-ok', email.utils.parsedate_to_datetime(m['Date']) is not None)
print('id-ok', re.fullmatch(r'<\d+\.\d+\.\d+@example\.org>', m['Message-ID']) is not None)
print('mime', m['MIME-Version'], m.get_content_type(), m.get_content_charset(),
      m['Content-Transfer-Encoding'])
print('body', repr(m.get_content()))
print('defects', len(m.defects) + sum(len(h.defects) for h in m.values()))
)PY";

class CollectHeaders : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that a machine without Python skips the test before any drive is made.
        REQUIRE_OR_SKIP(std::system("python3 -c 'import email.policy' >/dev/null 2>&1") == 0,
                        "python3 with its email package");
        me = host_e2e::my_login();
        drive = s.at("drive");
        auto r = host_e2e::run_host({"init", "--drive", drive, me});
        ASSERT_EQ(r.status, 0) << r.err;
        o.env["SENDMAIL"] = host_e2e::fake_sendmail(s.root);
        spit(s.at("check.py"), CHECK_PY, 0644);
    }

    // Queues text, collects it and gives what the reader of submission n finds.
    std::string read_back(const std::string& queued, size_t n = 0)
    {
        // The queue file is named after the login, which is how collect knows whose mail it is.
        spit(drive + "/PCSEND/" + me, queued);
        auto r = host_e2e::run_host({"collect", "--drive", drive, "--domain", "example.org"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        auto subs = host_e2e::submissions(s.root);
        // With too few submissions the empty result makes the caller's searches fail, instead of
        // an index past the end.
        if (subs.size() <= n)
            return "";
        // Kept for tests that look at the raw bytes as well as at what the parser made of them.
        sent = subs[n].input;
        std::string in = s.at("sent" + std::to_string(n));
        spit(in, sent, 0644);
        std::string out = s.at("read" + std::to_string(n));
        std::string cmd = "python3 " + s.at("check.py") + " " + in + " > " + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(out);
    }

    host_e2e::scratch s;
    host_e2e::run_options o;
    std::string me, drive, sent;
};

TEST_F(CollectHeaders, EightBitDeclaredSubjectEncodedBodyKept)
{
    // The leading space belongs to the value, as the test puts it straight after "Subject:". The
    // literal is split after \x9f so that the e is not read as part of the hex escape.
    const std::string subject = " Gr\xc3\xbc\xc3\x9f"
                                "e aus M\xc3\xbcnchen, \xe2\x82\xac 5 f\xc3\xbcr alle";
    // Holds an empty line and a four-byte character, to show that neither is changed on the way.
    const std::string body = "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
                             "e \n\n> zitiert \xf0\x9f\x98\x80 \n";
    std::string got = read_back("To: karl@example.net\nFrom: " + me + "\nSubject:" + subject + "\n\n" + body);
    EXPECT_NE(got.find("from-addr " + me + "@example.org\n"), std::string::npos) << got;
    EXPECT_NE(got.find("subject Gr\xc3\xbc\xc3\x9f"
                       "e aus M\xc3\xbcnchen, \xe2\x82\xac 5 f\xc3\xbcr alle\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("date-ok True\nid-ok True\n"), std::string::npos) << got;
    // The charset is written as UTF-8 in the header; Python's get_content_charset gives it in
    // lower case.
    EXPECT_NE(got.find("mime 1.0 text/plain utf-8 8bit\n"), std::string::npos) << got;
    EXPECT_NE(got.find("defects 0\n"), std::string::npos) << got;
    // The body's bytes follow the header block exactly as queued.
    size_t end = sent.find("\n\n");
    // The first empty line ends the header block. The body's own empty line comes later, so it
    // cannot be taken for it.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(sent.substr(end + 2), body);
    // The raw Subject is 7-bit, in words of at most 75 characters.
    for (char c : sent.substr(0, end))
        EXPECT_LT(static_cast<unsigned char>(c), 128u) << sent.substr(0, end);
}

TEST_F(CollectHeaders, PlainAsciiGetsDateIdAndFromButNoMimeHeaders)
{
    std::string got = read_back("To: karl@example.net\nFrom: " + me + "\nSubject:  Lunch?\n\nAt noon. \n");
    EXPECT_NE(got.find("from-addr " + me + "@example.org\n"), std::string::npos) << got;
    EXPECT_NE(got.find("subject Lunch?\n"), std::string::npos) << got;
    EXPECT_NE(got.find("date-ok True\nid-ok True\n"), std::string::npos) << got;
    // None stands for a header that is absent. text/plain is what Python's parser assumes when
    // there is no Content-Type.
    EXPECT_NE(got.find("mime None text/plain None None\n"), std::string::npos) << got;
    // The script prints the body with repr, so its line feed shows as a backslash and an n.
    EXPECT_NE(got.find("body 'At noon. \\n'\n"), std::string::npos) << got;
    EXPECT_EQ(sent.find("MIME-Version"), std::string::npos) << sent;
}

TEST_F(CollectHeaders, EachMessageHasAMessageIdOfItsOwn)
{
    // Two messages in one queue file: the second To line starts the second message. What the
    // parser finds is not needed here, only the submissions.
    read_back("To: a@example.net\nb1 \nTo: b@example.net\nb2 \n");
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 2u);
    // Gives the Message-ID line with the line feed before it, or an empty string if there is none.
    // The search for the line's end starts at at + 1 to get past that first line feed.
    auto id_of = [](const std::string& m) {
        size_t at = m.find("\nMessage-ID: ");
        return at == std::string::npos ? std::string() : m.substr(at, m.find('\n', at + 1) - at);
    };
    // A missing id would also differ from the other message's, so the first is looked for on its
    // own.
    EXPECT_FALSE(id_of(subs[0].input).empty());
    EXPECT_NE(id_of(subs[0].input), id_of(subs[1].input));
}

TEST_F(CollectHeaders, ADomainThatCouldEndTheAddressIsRefused)
{
    // The domain goes into the address in From and into Message-ID: > would close the angle
    // brackets early, and a line feed would start a header line such as Bcc. An empty domain given
    // by option is refused too, not replaced by a default.
    for (const char* bad : {"example.org>", "a b", "x\nBcc: y", ""}) {
        auto r = host_e2e::run_host({"collect", "--drive", drive, "--domain", bad}, o);
        // 64 is the usual exit status for a wrong command line, EX_USAGE in sysexits.h.
        EXPECT_EQ(r.status, 64) << bad;
        EXPECT_EQ(r.err.rfind(host_e2e::HOST, 0), 0u) << r.err;
    }
}

}  // namespace
