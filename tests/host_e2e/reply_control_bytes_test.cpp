// Control bytes of a received header on their way out: a reply through the
// reader, then collect to a fake sendmail. A program that ends lines at a
// bare CR must find no second header line in what is handed on.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "host_e2e/host_harness.h"

namespace {

using strings = std::vector<std::string>;

// Opens a mailbox message, so the quoted part of a reply starts with this line too, as "> From ann
// ...".
const std::string SEPARATOR = "From ann Mon Jan  1 00:00:00 2024\n";

// sendmail's input with the lines that change from run to run (Date,
// Message-ID) and the From line that collect writes (from the user
// database) as fixed words; the From line must name the queue's owner.
std::string masked(const std::string& input, const std::string& login)
{
    std::string out;
    size_t at = 0;
    bool header = true;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        // One past the newline, so each line keeps its own and the join below gives the input back
        // byte for byte; a last line without a newline ends at the input's size.
        end = end == std::string::npos ? input.size() : end + 1;
        std::string line = input.substr(at, end - at);
        at = end;
        // The first empty line ends the header; whatever follows passes unchanged, even a line
        // that starts like a header.
        if (header && line == "\n")
            header = false;
        if (header && line.rfind("Date: ", 0) == 0)
            line = "Date: DATE\n";
        else if (header && line.rfind("Message-ID: ", 0) == 0)
            line = "Message-ID: ID\n";
        else if (header && line.rfind("From: ", 0) == 0) {
            // The whole line has to match and the name part may hold printable ASCII only, so a
            // control byte there fails the test. The line is masked even then, which keeps this
            // failure apart from the caller's comparison.
            EXPECT_TRUE(std::regex_match(line, std::regex("From: [ -~]*<" + login + "@example\\.org>\n")))
                << line;
            line = "From: FROM\n";
        }
        out += line;
    }
    return out;
}

// The drive d is where the reader runs, s holds the fake sendmail and what it was given, and o
// carries the settings of collect alone.
class ReplyControlBytes : public testing::Test {
protected:
    void SetUp() override
    {
        // The login names the queue file and is the sender that collect is expected to pass on. An
        // empty one would make send + "/" + me the folder itself, so the test stops here.
        me = host_e2e::my_login();
        ASSERT_FALSE(me.empty());
        // A reader's name other than the one expected from collect: the queue file says "From:
        // joseph", while sendmail must get the login.
        d.fake_net("joseph", "nfs1");
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = std::nullopt;
        // The editor leaves its file untouched, so a queued reply holds just the header and the
        // quoted message.
        d.script("fed", "#!/bin/sh\nexit 0\n");
        o.env["SENDMAIL"] = host_e2e::fake_sendmail(s.root);
        send = d.drive_dir + "/PCSEND";
    }

    // Shows the one message of the mailbox, replies to it as it is and
    // collects the reply: the queue file as the reader left it.
    std::string reply_and_collect(const std::string& message)
    {
        d.spool(me, message);
        auto r = d.run("\nr\ny\nq\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // Read before collect runs, since collect takes the queue file out of the send folder.
        std::string queued = host_e2e::slurp(send + "/" + me);
        collected = collect();
        return queued;
    }

    host_e2e::result collect()
    {
        // The domain has to be the one that masked() expects in the From line.
        return host_e2e::run_host({"collect", "--drive", d.drive_dir, "--domain", "example.org"}, o);
    }

    std::string sent_line(const std::string& rcpt) const
    {
        // Tests compare it with collect's whole error output, so one extra complaint fails them.
        return host_e2e::HOST + send + "/" + me + ": sent to " + rcpt + " as " + me + "\n";
    }

    e2e::drive d;
    host_e2e::scratch s;
    host_e2e::run_options o;
    // Set by reply_and_collect() only; a test that calls collect() itself uses the returned
    // result.
    host_e2e::result collected;
    std::string me, send;
};

TEST_F(ReplyControlBytes, ASubjectWithBareCarriageReturnsGoesOutAsOneLine)
{
    std::string queued = reply_and_collect(SEPARATOR +
                                           "From: Ann <ann@example.org>\n"
                                           "To: joe@example.org\n"
                                           "Subject: hello\rBcc: spy@evil.example\rFrom: ceo@corp.example\n"
                                           "\n"
                                           "Hi\n");
    // Each quoted line gets "> " in front and two blanks behind, so the empty line becomes ">" and
    // three blanks. Each bare CR shows as one blank: "hello\rBcc:" turns into "hello Bcc:".
    const std::string body = "> From ann Mon Jan  1 00:00:00 2024  \n"
                             "> From: Ann <ann@example.org>  \n"
                             "> To: joe@example.org  \n"
                             "> Subject: hello Bcc: spy@evil.example From: ceo@corp.example  \n"
                             ">   \n"
                             "> Hi  \n";
    const std::string subject = "Subject:  hello Bcc: spy@evil.example From: ceo@corp.example\n";
    EXPECT_EQ(queued, "To: ann@example.org\nFrom: joseph\n" + subject + "\n\n" + body);

    EXPECT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.err, sent_line("ann@example.org"));
    auto subs = host_e2e::submissions(s.root);
    // Stops the test when the count is wrong, as subs[0] would not exist with none.
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].args, (strings{"-i", "-f", me, "--", "ann@example.org"}));
    // Date and Message-ID go in after the last header line and before the empty one, so the two
    // empty lines of the queue file still follow them.
    EXPECT_EQ(masked(subs[0].input, me), "To: ann@example.org\nFrom: FROM\n" + subject +
                                             "Date: DATE\nMessage-ID: ID\n\n\n" + body);
}

// The address comes from between the angle brackets of Reply-To, which wins over From, and the CR
// inside it becomes a blank.
TEST_F(ReplyControlBytes, BareCrInReplyToGivesNoSecondRecipient)
{
    std::string queued = reply_and_collect(SEPARATOR +
                                           "From: Ann <ann@example.org>\n"
                                           "Reply-To: <victim@example.org\rBcc: spy@evil.example>\n"
                                           "To: joe@example.org\n"
                                           "Subject: hi\n"
                                           "\n"
                                           "Hi\n");
    const std::string rcpt = "victim@example.org Bcc: spy@evil.example";
    const std::string body = "> From ann Mon Jan  1 00:00:00 2024  \n"
                             "> From: Ann <ann@example.org>  \n"
                             "> Reply-To: <victim@example.org Bcc: spy@evil.example>  \n"
                             "> To: joe@example.org  \n"
                             "> Subject: hi  \n"
                             ">   \n"
                             "> Hi  \n";
    EXPECT_EQ(queued, "To: " + rcpt + "\nFrom: joseph\nSubject:  hi\n\n\n" + body);

    EXPECT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.err, sent_line(rcpt));
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 1u);
    // The recipient stays one argument, blanks included; split at them, it would make this list
    // longer.
    EXPECT_EQ(subs[0].args, (strings{"-i", "-f", me, "--", rcpt}));
    EXPECT_EQ(masked(subs[0].input, me),
              "To: " + rcpt + "\nFrom: FROM\nSubject:  hi\nDate: DATE\nMessage-ID: ID\n\n\n" + body);
}

// Queue files as a reader without the blanking wrote them: collect's own
// rule.
TEST_F(ReplyControlBytes, CollectRefusesAControlByteInTheToLineAndGoesOn)
{
    // Both messages share one queue file and the bad one comes first, hence "byte 0" in the
    // complaint and the check that the second still goes out.
    const std::string bad = "To: victim@example.org\rBcc: spy@evil.example\nFrom: joe\n\nHi \n";
    const std::string good = "To: b@x.org\nFrom: joe\n\nSecond \n";
    host_e2e::spit(send + "/" + me, bad + good);
    auto r = collect();
    // One refused message makes the status 1 although the other was sent.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, host_e2e::HOST + send + "/" + me +
                         ": refused: the message at byte 0: its To line holds a control byte\n" +
                         sent_line("b@x.org"));
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].args, (strings{"-i", "-f", me, "--", "b@x.org"}));
    // The refused message does not stay in the send folder either.
    EXPECT_EQ(host_e2e::names_in(send), strings{});
}

// A control byte in Subject is blanked and the message sent, unlike one in the To line, which has
// the message refused.
TEST_F(ReplyControlBytes, HeadersHandedOnHoldNoControlButTab)
{
    host_e2e::spit(send + "/" + me, "To: a@x.org\nFrom: joe\nSubject: a\tb\rBcc: spy@evil.example\x01\x1b[2J\r\n"
                                    "\nBody\rstays \n");
    auto r = collect();
    EXPECT_EQ(r.status, 0) << r.err;
    auto subs = host_e2e::submissions(s.root);
    ASSERT_EQ(subs.size(), 1u);
    // Byte for byte: the tab stays, and CR, 0x01, ESC and the CR before the newline become one
    // blank each, which gives two blanks before "[2J" and one after it. The CR in the body stays,
    // as the rule covers the header only.
    EXPECT_EQ(masked(subs[0].input, me),
              "To: a@x.org\nFrom: FROM\nSubject: a\tb Bcc: spy@evil.example  [2J \n"
              "Date: DATE\nMessage-ID: ID\n\nBody\rstays \n");
}

}  // namespace
