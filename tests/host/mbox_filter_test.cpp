// The mbox form a delivered message takes on its way into the spool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/mbox_filter.h"
#include "store/listing.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

// Runs messages through the mbox filter and compares the bytes with expected text, then builds
// "From " separator lines from what the filter picked up. The filtering tests with good output go
// through filtered(), which begins, feeds and ends a filter whose sink appends to a string; the
// failing sink is driven by hand. The caller owns the mbox_filter because its state outlives the
// run: has_separator is checked afterwards, and make_separator reads the sender from it. So a
// filter must have gone through the headers before make_separator is called. The last test
// rebuilds the expected result of real mailboxes with a small line model of its own.
bool append_to(void* ctx, const char* data, size_t len)
{
    static_cast<std::string*>(ctx)->append(data, len);
    return true;
}

// The filtered bytes of input fed in the pieces that cuts gives (offsets).
std::string filtered(const std::string& input, const std::vector<size_t>& cuts, mbox_filter& f)
{
    // The cuts must ascend and stay within the input, since cut - at is unsigned and would wrap.
    // Equal cuts, 0 and the input's size are allowed and make empty feeds. The sink writes to this
    // local string, so f must not be fed again after the return; only its state is of use then.
    std::string out;
    filter_begin(f, append_to, &out);
    size_t at = 0;
    for (size_t cut : cuts) {
        EXPECT_TRUE(filter_feed(f, input.data() + at, cut - at));
        at = cut;
    }
    // The bytes after the last cut, or the whole input when there are no cuts.
    EXPECT_TRUE(filter_feed(f, input.data() + at, input.size() - at));
    // The output is complete only after the end call: it settles a line left open, as in "A:
    // b\n\nFrom " which becomes "A: b\n\n>From \n\n", and adds the closing blank line.
    EXPECT_TRUE(filter_end(f));
    return out;
}

// Input and output are std::string rather than C text because a case may hold NUL bytes; such a
// case must give its length.
struct filter_case {
    const char* name;
    std::string input;
    std::string output;
    // Whether the input's first line was taken as its separator. That line alone passes without
    // '>'.
    bool has_separator;
};

// Offsets in a long line count output bytes, not input bytes. After an escape at the line start,
// ">From " is 6 bytes, so 2041 more reach 2047 and the next "From " is escaped too; with 2042 it
// is one byte off and stays. For the display, 156 'A' and a two-byte character cut the piece at
// 156, so the next starts at 156 + 157, which is the character and 155 'x'. In the NUL case the
// length 11 leaves out the literal's last line feed, so the filter supplies it.
const std::vector<filter_case> CASES = {
    {"plain", "Subject: x\n\nbody\n", "Subject: x\n\nbody\n\n", false},
    {"CR LF", "A: b\r\n\r\nline\r\n", "A: b\n\nline\n\n", false},
    {"lone CR kept", "A: b\n\nx\ry\r\n\r", "A: b\n\nx\ry\n\r\n\n", false},
    {"CR CR LF", "A: b\n\nx\r\r\n", "A: b\n\nx\r\n\n", false},
    {"From escaped", "A: b\n\nFrom x\nFrom  y\n", "A: b\n\n>From x\n>From  y\n\n", false},
    {"only exactly From and a blank", "A: b\n\nFrom\nFromx\nfrom x\nFROM x\n From x\nFrom:\n>From x\n",
     "A: b\n\nFrom\nFromx\nfrom x\nFROM x\n From x\nFrom:\n>From x\n\n", false},
    {"the first line is the separator", "From a@b  Mon Jan  1 00:00:00 2024\nA: b\n\nFrom c\n",
     "From a@b  Mon Jan  1 00:00:00 2024\nA: b\n\n>From c\n\n", true},
    {"a second separator line is escaped", "From a@b x\nFrom c@d y\nA: b\n",
     "From a@b x\n>From c@d y\nA: b\n\n", true},
    {"first line From without blank", "From:x\n\nb\n", "From:x\n\nb\n\n", false},
    {"no last line feed", "A: b\n\nend", "A: b\n\nend\n\n", false},
    {"ends in a partial From", "A: b\n\nFrom", "A: b\n\nFrom\n\n", false},
    {"ends in From and a blank", "A: b\n\nFrom ", "A: b\n\n>From \n\n", false},
    {"empty message", "", "\n", false},
    {"NUL bytes", std::string("A: b\n\n\0From\n", 11), std::string("A: b\n\n\0From\n\n", 13), false},
    // Where the reader's 2047-byte pieces of a long line begin.
    {"From where a long line's second piece begins",
     "A: b\n\n" + std::string(2047, 'x') + "From boss@example.org Mon Dec 21 10:00:00 2026\n",
     "A: b\n\n" + std::string(2047, 'x') + ">From boss@example.org Mon Dec 21 10:00:00 2026\n\n",
     false},
    {"From one byte off a piece start stays", "A: b\n\n" + std::string(2046, 'x') + "From a\n",
     "A: b\n\n" + std::string(2046, 'x') + "From a\n\n", false},
    {"the third piece", "A: b\n\n" + std::string(4094, 'x') + "From a\n",
     "A: b\n\n" + std::string(4094, 'x') + ">From a\n\n", false},
    {"counted after an inserted byte", "A: b\n\nFrom " + std::string(2041, 'x') + "From z\n",
     "A: b\n\n>From " + std::string(2041, 'x') + ">From z\n\n", false},
    {"a piece start the inserted byte moved away",
     "A: b\n\nFrom " + std::string(2042, 'x') + "From z\n",
     "A: b\n\n>From " + std::string(2042, 'x') + "From z\n\n", false},
    {"an escape at a piece start moves the next",
     std::string(2047, 'y') + "From " + std::string(2041, 'x') + "From q\n",
     std::string(2047, 'y') + ">From " + std::string(2041, 'x') + ">From q\n\n", false},
    {"in a long separator line", "From a@b x" + std::string(2037, 'x') + "From c@d y\nA: b\n",
     "From a@b x" + std::string(2037, 'x') + ">From c@d y\nA: b\n\n", true},
    {"CR LF counted as the LF it becomes", "A: b\r\n\r\n" + std::string(2047, 'x') + "From a\r\n",
     "A: b\n\n" + std::string(2047, 'x') + ">From a\n\n", false},
    // Where the display's 157-byte pieces, cut at whole characters, begin.
    {"From where the display's second piece begins",
     "A: b\n\n" + std::string(157, 'A') + "From here on hidden\n",
     "A: b\n\n" + std::string(157, 'A') + ">From here on hidden\n\n", false},
    {"and its third", "A: b\n\n" + std::string(314, 'A') + "From x\n",
     "A: b\n\n" + std::string(314, 'A') + ">From x\n\n", false},
    {"From one byte off a display piece stays", "A: b\n\n" + std::string(156, 'A') + "From x\n",
     "A: b\n\n" + std::string(156, 'A') + "From x\n\n", false},
    // A character across the limit begins the next piece, one byte early.
    {"a piece a character moved back",
     "A: b\n\n" + std::string(156, 'A') + "\xc3\xa9" + std::string(155, 'x') + "From x\n",
     "A: b\n\n" + std::string(156, 'A') + "\xc3\xa9" + std::string(155, 'x') + ">From x\n\n", false},
    {"the piece start it moved away from",
     "A: b\n\n" + std::string(156, 'A') + "\xc3\xa9" + std::string(156, 'x') + "From x\n",
     "A: b\n\n" + std::string(156, 'A') + "\xc3\xa9" + std::string(156, 'x') + "From x\n\n", false},
    {"bytes that are no character are cut at the limit",
     "A: b\n\n" + std::string(156, 'A') + "\xa9" + "From x\n",
     "A: b\n\n" + std::string(156, 'A') + "\xa9" + ">From x\n\n", false},
    // 13 display pieces end 6 bytes before the index's second piece begins.
    {"both kinds of piece close together",
     "A: b\n\n" + std::string(2041, 'y') + "From From z\n",
     "A: b\n\n" + std::string(2041, 'y') + ">From >From z\n\n", false},
    // The sender's length headers, which some readers obey.
    {"Content-Length dropped",
     "From: x\nContent-Length: 10\nSubject: s\n\nhi\nFrom ceo@example.org Mon Dec 21\n",
     "From: x\nSubject: s\n\nhi\n>From ceo@example.org Mon Dec 21\n\n", false},
    {"Content-Lines and any case dropped", "A: b\ncontent-lines: 1\nCONTENT-LENGTH:5\nB: c\n\nx\n",
     "A: b\nB: c\n\nx\n\n", false},
    {"a folded length header dropped whole", "A: b\nContent-Length:\n 10\n\t 11\nB: c\n\nx\n",
     "A: b\nB: c\n\nx\n\n", false},
    {"the first header", "Content-Length: 3\nB: c\n\nx\n", "B: c\n\nx\n\n", false},
    {"after the separator line", "From a@b x\nContent-Length: 3\n\nx\n", "From a@b x\n\nx\n\n",
     true},
    {"others of the name kept",
     "X-Content-Length: 1\nContent-Lengthy: 2\nContent-Length 3\n\nContent-Length: 4\n",
     "X-Content-Length: 1\nContent-Lengthy: 2\nContent-Length 3\n\nContent-Length: 4\n\n", false},
    {"ends inside one", "A: b\nContent-Len", "A: b\nContent-Len\n\n", false},
};

// The filter has to carry its state from one feed to the next: a CR whose LF comes later, half a
// "From ", a header name not yet whole. Each case is therefore run uncut, with every single cut,
// and one byte at a time.
TEST(MboxFilter, CasesGiveTheSameBytesHoweverTheInputIsCut)
{
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        mbox_filter f;
        EXPECT_EQ(filtered(c.input, {}, f), c.output);
        EXPECT_EQ(f.has_separator, c.has_separator);
        // Both ends are included, so an empty first feed and an empty last feed must change
        // nothing.
        for (size_t cut = 0; cut <= c.input.size(); cut++) {
            mbox_filter g;
            ASSERT_EQ(filtered(c.input, {cut}, g), c.output) << "cut at " << cut;
        }
        std::vector<size_t> every;
        // Starts at 1, so that each feed holds exactly one byte and filtered() passes the last one
        // itself. An empty input gives no cuts.
        for (size_t i = 1; i < c.input.size(); i++)
            every.push_back(i);
        mbox_filter h;
        EXPECT_EQ(filtered(c.input, every, h), c.output) << "byte by byte";
    }
}

// The input is about 342,000 bytes, so all three cuts lie inside it; the third feed is the single
// byte between 65536 and 65537. Every third line needs a '>', and each line loses its CR.
TEST(MboxFilter, OutputLargerThanItsBufferArrivesWhole)
{
    std::string body;
    for (int i = 0; i < 20000; i++)
        body += (i % 3 == 0 ? "From line " : "plain line ") + std::to_string(i) + "\r\n";
    std::string expected;
    for (int i = 0; i < 20000; i++)
        expected += (i % 3 == 0 ? ">From line " : "plain line ") + std::to_string(i) + "\n";
    mbox_filter f;
    EXPECT_EQ(filtered("A: b\n\n" + body, {4096, 65536, 65537}, f), "A: b\n\n" + expected + "\n");
}

bool failing_sink(void*, const char*, size_t)
{
    errno = ENOSPC;
    return false;
}

// The sink's false has to come back through the filter with errno untouched. Twice the output
// buffer is fed so that the filter must call the sink during the feed and not only at the end. The
// failure also sticks: the end call reports it again.
TEST(MboxFilter, AFailingSinkStopsTheFilter)
{
    mbox_filter f;
    filter_begin(f, failing_sink, nullptr);
    std::string big(FILTER_OUT_BUF * 2, 'x');
    EXPECT_FALSE(filter_feed(f, big.data(), big.size()));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(filter_end(f));
}

struct sender_case {
    const char* name;
    const char* envelope;  // nullptr: no -f
    std::string headers;
    std::string sender;
};

// An envelope sender wins unless it is null or empty; next comes the first Return-Path among the
// headers, where "<>" counts as none and one in the body is ignored; last is MAILER-DAEMON. Blanks
// and control bytes each become '_', as "a b\tc\nd\177e" gives a_b_c_d_e, so a sender can't split
// the line or add fields to it.
TEST(Separator, SenderFromEnvelopeThenReturnPathThenDaemon)
{
    const std::vector<sender_case> cases = {
        {"envelope", "a@b", "Return-Path: <c@d>\n\n", "a@b"},
        {"envelope in brackets", "<a@b>", "\n", "a@b"},
        {"empty envelope", "", "Return-Path: <c@d>\n\n", "c@d"},
        {"no envelope", nullptr, "X: y\nReturn-Path:c@d\n\n", "c@d"},
        {"first Return-Path", nullptr, "Return-Path: <c@d>\nReturn-Path: <e@f>\n\n", "c@d"},
        {"case of the name", nullptr, "RETURN-PATH: <c@d>\n\n", "c@d"},
        {"null Return-Path", nullptr, "Return-Path: <>\n\n", "MAILER-DAEMON"},
        {"none", nullptr, "X: y\n\nReturn-Path: <body@x>\n", "MAILER-DAEMON"},
        {"after the MTA's separator", nullptr, "From x  date\nReturn-Path: <c@d>\n\n", "c@d"},
        {"blanks and controls", "a b\tc\nd\177e", "\n", "a_b_c_d_e"},
        {"CR LF header", nullptr, "Return-Path: <c@d>\r\n\r\n", "c@d"},
    };
    // The separator carries local time, so the expected 00:00:00 for time 0 needs a fixed zone.
    test_support::scoped_env utc("TZ", "UTC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mbox_filter f;
        // Run only for what f remembers of the headers; the output is dropped.
        filtered(c.headers, {}, f);
        char line[1024];
        make_separator(line, sizeof line, c.envelope, f, 0);
        EXPECT_EQ(std::string(line), "From " + c.sender + " Thu Jan  1 00:00:00 1970\n");
    }
}

TEST(Separator, TheDateIsLocalTimeInTheAsctimeForm)
{
    test_support::scoped_env utc("TZ", "UTC");
    mbox_filter f;
    filtered("\n", {}, f);
    char line[256];
    // The base is the start of 2024 in UTC; 9 days lead to the 10th, and 3723 seconds are 1 hour,
    // 2 minutes and 3 seconds.
    make_separator(line, sizeof line, "a@b", f, 1704067200 + 9 * 86400 + 3723);  // 2024-01-10 01:02:03
    EXPECT_STREQ(line, "From a@b Wed Jan 10 01:02:03 2024\n");
    // A day of one digit is padded with a blank, hence the two blanks after "Jan".
    make_separator(line, sizeof line, "a@b", f, 1704067200);
    EXPECT_STREQ(line, "From a@b Mon Jan  1 00:00:00 2024\n");
}

TEST(Separator, ALongSenderIsCutNotOverrun)
{
    mbox_filter f;
    filtered("\n", {}, f);
    std::string sender(5000, 's');
    // Besides the sender the line needs 32 bytes: "From " 5, a blank, the 24-byte date, the line
    // feed and the NUL. With 64 to spare, only the limit on the sender can shorten it.
    char line[SENDER_MAX + 64];
    make_separator(line, sizeof line, sender.c_str(), f, 0);
    std::string got(line);
    EXPECT_EQ(got.substr(0, 5 + SENDER_MAX), "From " + std::string(SENDER_MAX, 's'));
    // The line feed shows that the cut took bytes from the sender and not from the end of the
    // line.
    EXPECT_EQ(got.back(), '\n');
}

// Each real mailbox, handed over whole as if it were one message that
// begins with its separator line: the store's scanner finds exactly one
// message in the result, and every line is the original's (CR LF as LF)
// with '>' before each "From " line after the first.
TEST(MboxFilterCorpus, RealMailBecomesExactlyOneMessage)
{
    int files = 0;
    for (const auto& name : test_support::corpus_files()) {
        std::string input = test_support::slurp(test_support::source_dir() + "/" + name);
        // Without a leading separator line has_separator would be false and the expected text
        // would differ.
        if (input.compare(0, 5, "From ") != 0)
            continue;
        SCOPED_TRACE(name);
        files++;
        mbox_filter f;
        std::string out = filtered(input, {input.size() / 3}, f);
        EXPECT_TRUE(f.has_separator);

        std::string expected;
        size_t at = 0;
        bool first = true;
        // The sender's length headers go, with their folded lines.
        bool in_headers = true, dropping = false;
        while (at < input.size()) {
            size_t nl = input.find('\n', at);
            std::string line = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            // A CR goes only when a line feed follows; on a last line without one it is kept.
            if (!line.empty() && line.back() == '\r' && nl != std::string::npos)
                line.pop_back();
            // The first line is the separator, not a header, and must not end or alter the header
            // state.
            if (in_headers && !first) {
                // 15 bytes are enough for the longer name, "content-length:"; "content-lines:"
                // takes 14.
                std::string lower = line.substr(0, 15);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
                // A folded line shares the fate of the header above it. The empty line that ends
                // the headers also sets dropping back to false, so no body line is lost.
                dropping = (dropping && folded) || lower.compare(0, 15, "content-length:") == 0 ||
                           lower.compare(0, 14, "content-lines:") == 0;
                in_headers = !line.empty();
            }
            // A line starting with "From " is neither folded nor a length header, so a '>' is
            // never left without its line.
            if (!first && line.compare(0, 5, "From ") == 0)
                expected += ">";
            if (!dropping)
                expected += line + "\n";
            first = false;
            // A last line without a line feed was given one above, as the filter does.
            if (nl == std::string::npos)
                break;
            at = nl + 1;
        }
        // The blank line that closes every message.
        expected += "\n";
        EXPECT_EQ(out, expected);

        int separators = 0;
        at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            // The length passed on includes the line feed, if the line has one.
            size_t len = (nl == std::string::npos ? out.size() : nl + 1) - at;
            if (is_separator(out.data() + at, len))
                separators++;
            at += len;
        }
        EXPECT_EQ(separators, 1);
    }
    // Keeps the test from passing when the corpus is absent or nearly all of it was skipped.
    EXPECT_GT(files, 10);
}

}  // namespace
