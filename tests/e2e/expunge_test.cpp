// Removal of the marked messages when the user quits after A.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/ci.h"
#include "support/small_disk.h"

namespace {

// Runs the mail program on mailboxes built here or taken from real mail, marks messages for
// deletion, quits, and compares the saved mailbox byte for byte with a model of it. The model is a
// list of message texts from which the tests derive the typed input, the listing the screen must
// end with and the bytes that must remain. Message numbers count from 1, as the user types them.
// Other tests make the rewrite fail or kill it under way and expect the old mailbox back whole,
// and the last group has Python remove the same messages and compares results.
constexpr const char* TABLE_FULL_NOTICE = "\nCan not index more messages!\n\n";
constexpr const char* NO_TEMP_NOTICE = "\nCannot create temporary file for cleanup procedure!\n";
constexpr const char* PROMPT_END = "\033[37;0m";
// The model reads the mailbox in pieces of this size, so a line longer than 2047 bytes continues
// in a new piece, and a "From " that happens to start such a piece counts as the start of a
// message.
constexpr size_t SCAN_PIECE = 2047;
constexpr size_t SHOW_PIECE = 157;
// Messages after number 1023 are not listed, so the tests mark none of them, but they must still
// survive the rewrite.
constexpr size_t MAX_LISTED = 1023;

bool ends_with(const std::string& s, const std::string& tail)
{
    // The size is compared first because the subtraction would wrap around for an s shorter than
    // tail, and compare would then throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The pieces of bytes read at most limit bytes at a time, each ending at a
// line feed at the latest.
std::vector<std::string> pieces(const std::string& bytes, size_t limit)
{
    // With limit 157, a line of 400 letters and its line feed gives pieces of 157, 157 and 87
    // bytes. Empty input gives no piece at all, so a caller that takes the first one needs a text
    // that is not empty.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t lf = bytes.find('\n', at);
        // The line feed belongs to the piece it ends, so the pieces joined together are the input
        // again.
        size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
        if (end - at > limit)
            end = at + limit;
        out.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return out;
}

// A saved mailbox as the reader divides it: the text before the first
// message, then the messages.
struct mailbox_text {
    // Stays empty when the mailbox begins with a "From " line. It belongs to no message, so no
    // mark can remove it.
    std::string preamble;
    std::vector<std::string> messages;

    std::string bytes() const
    {
        std::string s = preamble;
        for (const auto& m : messages)
            s += m;
        return s;
    }
    // What the mailbox must hold after the messages numbered in marked are removed. Index 0 is
    // message 1, hence the + 1 in the test.
    std::string without(const std::set<int>& marked) const
    {
        std::string s = preamble;
        for (size_t i = 0; i < messages.size(); i++)
            if (!marked.contains(static_cast<int>(i) + 1))
                s += messages[i];
        return s;
    }
};

// Sends each piece to the preamble until one starts with "From ", and from then on to the newest
// message. No byte is dropped, so bytes() of the result equals the input.
mailbox_text split(const std::string& bytes)
{
    mailbox_text box;
    std::string* into = &box.preamble;
    for (const auto& p : pieces(bytes, SCAN_PIECE)) {
        if (p.size() >= 5 && p.compare(0, 5, "From ") == 0) {
            box.messages.emplace_back();
            // Taken anew after each emplace_back, since the vector may move its messages when it
            // grows and an older pointer would dangle.
            into = &box.messages.back();
        }
        *into += p;
    }
    return box;
}

// The body follows as given: a caller that wants the empty line that normally ends a message in a
// mailbox must put it into body.
std::string message(const std::string& who, const std::string& body)
{
    return "From " + who + " Mon Jan  1 00:00:00 2024\nSubject: " + who + "\n\n" + body;
}

std::vector<std::string> numbered(int count)
{
    std::vector<std::string> v;
    for (int i = 1; i <= count; i++)
        v.push_back(message("m" + std::to_string(i), "body " + std::to_string(i) + "\n\n"));
    return v;
}

// The listing of all messages with the marks shown.
std::string listing(const mailbox_text& box, const std::set<int>& marked)
{
    // The notice is due as soon as the table is full, so exactly 1023 messages already bring it.
    std::string s = box.messages.size() >= MAX_LISTED ? TABLE_FULL_NOTICE : "";
    for (size_t i = 0; i < box.messages.size() && i < MAX_LISTED; i++) {
        char head[16];
        int n = static_cast<int>(i) + 1;
        // The head is eight characters wide: a marked message 2 gives "D    2  ", an unmarked one
        // two blanks in place of the D. Up to number 1023 this fits the buffer with its final
        // zero.
        std::snprintf(head, sizeof head, "%s%4d  ", marked.contains(n) ? "D " : "  ", n);
        s += head + pieces(box.messages[i], SHOW_PIECE)[0];
    }
    return s;
}

// The keyboard: A, then each number followed by D. Each display may stop at
// page prompts; enough lines that are no command answer them, and those
// left over do nothing at the command prompt.
std::string mark_script(const mailbox_text& box, const std::set<int>& marked,
                        const std::string& rest = "q\n")
{
    std::string s = "a\n";
    for (int n : marked) {
        s += std::to_string(n) + "\n";
        // One piece stands for one line on the screen. A message from numbered() has five, so 5 /
        // 21 + 1 gives one "x"; a message of 50 pieces gets three.
        size_t shown = pieces(box.messages[static_cast<size_t>(n) - 1], SHOW_PIECE).size();
        for (size_t i = 0; i < shown / 21 + 1; i++)
            s += "x\n";
        s += "d\n";
    }
    return s + rest;
}

class ExpungeRun : public testing::Test {
protected:
    // An empty spool leaves the saved mailbox as the only source of messages, so the numbers in
    // the listing are those of the model.
    void SetUp() override { d.spool("joe", ""); }
    std::string saved() const { return d.read("drive/PCSAVED/joe"); }
    // The rewrite goes through this file beside the mailbox, and a run that ends well must not
    // leave it behind.
    bool temp_left() const { return d.exists("drive/PCSAVED/joe.tmp"); }
    e2e::drive d;
};

struct quit_case {
    const char* name;
    mailbox_text box;
    std::set<int> marked;
};

// GoogleTest prints the parameter of a failed case through this; the name says enough, where the
// mailbox may hold a thousand messages.
void PrintTo(const quit_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface only adds the parameter. TestWithParam would bring in a second testing::Test
// beside the one ExpungeRun already has.
class ExpungeQuitAfterAll : public ExpungeRun, public testing::WithParamInterface<quit_case> {};

TEST_P(ExpungeQuitAfterAll, Removes)
{
    const auto& c = GetParam();
    d.saved("joe", c.box.bytes());
    auto r = d.run(mark_script(c.box, c.marked));
    EXPECT_EQ(r.status, 0) << r.err;
    // PROMPT_END ties the listing to the last prompt: quitting must print the marked listing
    // directly after it and nothing more.
    EXPECT_TRUE(ends_with(r.out, PROMPT_END + listing(c.box, c.marked)));
    EXPECT_EQ(saved(), c.box.without(c.marked));
    EXPECT_FALSE(temp_left());
}

// Bytes that a careless copy would alter: percent signs used as a format, a ctrl-z taken for the
// end of the file, a zero byte taken for the end of a string, and changed line ends. The length 13
// is needed because a plain literal would stop at the zero byte.
const std::string odd_bytes = std::string("100% sure %s %n\n") + "ctrl-z \x1a here\r\n" +
                              std::string("nul \0 inside\n", 13) + "bare cr\r in line\n" +
                              std::string(400, 'L') + "\n";

// The edges of the removal: no mark, all marks with only the preamble left, a last message without
// a line feed, and a full table. In the last case 1030 messages are saved, 1 and 1023 go, and 1024
// to 1030 must stay though they were never listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpungeQuitAfterAll,
    testing::Values(
        quit_case{"MiddleMarked", {"", numbered(3)}, {2}},
        quit_case{"NothingMarkedSameBytes", {"", numbered(3)}, {}},
        quit_case{"AllMarkedLeavesThePreamble", {"before the first\n\n", numbered(3)}, {1, 2, 3}},
        quit_case{"FirstAndLastMarkedNoLineFeed",
                  {"", {message("a", "one\n\n"), message("b", "two\n\n"), message("c", "no end")}},
                  {1, 3}},
        quit_case{"KeptBytesPassUnchanged",
                  {"pre %d\r\n", {message("a", odd_bytes), message("b", "gone\n"), message("c", odd_bytes)}},
                  {2}},
        quit_case{"BeyondTheTableKept", {"", numbered(1030)}, {1, 1023}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExpungeRun, MarksLostByListNew)
{
    mailbox_text box{"", numbered(3)};
    d.saved("joe", box.bytes());
    auto r = d.run(mark_script(box, {2}, "l\nq\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    // After L the run quits at its prompt, with no listing behind it, and the file must be as it
    // was.
    EXPECT_TRUE(ends_with(r.out, "End of messages>\033[37;0m"));
    EXPECT_EQ(saved(), box.bytes());
    EXPECT_FALSE(temp_left());
}

TEST_F(ExpungeRun, MarksLostByListNewThenAll)
{
    mailbox_text box{"", numbered(3)};
    d.saved("joe", box.bytes());
    auto r = d.run(mark_script(box, {2}, "l\na\nq\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    // A new A shows the messages without a D, so marks dropped by L do not come back.
    EXPECT_TRUE(ends_with(r.out, PROMPT_END + listing(box, {})));
    EXPECT_EQ(saved(), box.bytes());
}

TEST_F(ExpungeRun, LeftOverTemporaryFileReplaced)
{
    mailbox_text box{"", numbered(3)};
    d.saved("joe", box.bytes());
    // Far longer than the 108 bytes of the two kept messages, so writing over it without cutting
    // it off would leave J's at the end of the mailbox.
    d.saved("joe.tmp", std::string(10000, 'J'));
    auto r = d.run(mark_script(box, {1}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(saved(), box.without({1}));
    EXPECT_FALSE(temp_left());
}

TEST_F(ExpungeRun, TemporaryFileCannotBeCreated)
{
    mailbox_text box{"", numbered(3)};
    d.saved("joe", box.bytes());
    // A directory with something in it can be neither opened for writing nor removed like a
    // leftover file, so creating the temporary file must fail.
    d.mkdir("drive/PCSAVED/joe.tmp/inside");
    auto r = d.run(mark_script(box, {1}));
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(ends_with(r.out, PROMPT_END + listing(box, {1}) + NO_TEMP_NOTICE));
    EXPECT_TRUE(ends_with(r.err, "M:\\PCSAVED\\joe.tmp: Is a directory\n")) << r.err;
    EXPECT_EQ(saved(), box.bytes());
    EXPECT_TRUE(d.exists("drive/PCSAVED/joe.tmp/inside"));
}

TEST_F(ExpungeRun, DiskFillsDuringCopy)
{
    // The mail drive on a small tmpfs, unmounted before the drive goes.
    test_support::small_disk small(d.path("small"), "256k");
    REQUIRE_SMALL_DISK(small);
    d.env["MAIL_DRIVE"] = small.at;
    d.mkdir("small/PCSAVED");
    d.mkdir("small/PCSEND");
    d.write("small/joe", "");

    std::string body;
    // The body comes to 141690 bytes. One copy fits the 256 KiB disk, the old mailbox and its
    // rewrite together do not, so the disk fills while the copy is written.
    for (int i = 0; i < 2800; i++)
        body += "line " + std::to_string(i) + " of a long message body, filling the disk\n";
    mailbox_text box{"", {message("a", "small\n"), message("b", body)}};
    ASSERT_GT(box.bytes().size(), 128u * 1024);
    d.write("small/PCSAVED/joe", box.bytes());

    auto r = d.run(mark_script(box, {1}));
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(ends_with(r.err, "M:\\PCSAVED\\joe.tmp: No space left on device\n")) << r.err;
    EXPECT_EQ(d.read("small/PCSAVED/joe"), box.bytes());
    // The partial copy must be gone as well, or it would keep the full disk full.
    EXPECT_FALSE(d.exists("small/PCSAVED/joe.tmp"));
}

// Real mail over 20 MiB, marked at its start, in its middle and at its end:
// the rewrite goes in many chunks, each cut leaves the rest off the page
// grid, and the old file is let go by a child of its own; the mailbox is
// the rest byte for byte and the run ends with its listing as ever.
TEST_F(ExpungeRun, ALargeMailboxIsRewrittenWhole)
{
    std::string real = e2e::slurp(e2e::source_dir() + "/tests/corpus/MimeKit/content-length.mbox.txt");
    // An empty text would keep the loop below from ever reaching 20 MiB.
    ASSERT_FALSE(real.empty());
    std::string bytes;
    while (bytes.size() < (20u << 20))
        bytes += real;
    mailbox_text box = split(bytes);
    // The last message is marked too, so it must be one that the listing can show.
    ASSERT_LE(box.messages.size(), MAX_LISTED);
    std::set<int> marked = {1, static_cast<int>(box.messages.size() / 2),
                            static_cast<int>(box.messages.size())};
    d.saved("joe", bytes);

    auto r = d.run(mark_script(box, marked));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ends_with(r.out, PROMPT_END + listing(box, marked)));
    EXPECT_EQ(saved(), box.without(marked));
    EXPECT_FALSE(temp_left());
}

// Killed at any moment of the rewrite, the run leaves the old mailbox or
// the new one, whole.
TEST_F(ExpungeRun, KilledDuringRewriteLeavesOldOrNew)
{
    mailbox_text box{"", {}};
    const std::string body(200, 'b');
    box.messages.reserve(100000);
    // About 26 MB in all, so that the copy lasts long enough to be hit by a kill. The marks stay
    // within the first 1023 messages.
    for (int i = 1; i <= 100000; i++)
        box.messages.push_back(message("u" + std::to_string(i), body + std::to_string(i) + "\n\n"));
    std::set<int> marked{1, 3, 5, 700};
    const std::string old_bytes = box.bytes();
    const std::string new_bytes = box.without(marked);
    const std::string script = mark_script(box, marked);
    const std::string saved_path = d.path("drive/PCSAVED/joe");
    const std::string temp_path = saved_path + ".tmp";
    using clock = std::chrono::steady_clock;

    // Starts a run and waits until its copy has begun; -1 when the run ended
    // first.
    auto start_copy = [&](clock::time_point& began) {
        // A killed try can leave its temporary file, which would pass for the start of the new
        // copy. The mailbox is put back too, since the try before may have finished its rewrite.
        std::remove(temp_path.c_str());
        d.saved("joe", old_bytes);
        int pid = d.start(script);
        struct stat st;
        for (;;) {
            if (lstat(temp_path.c_str(), &st) == 0) {
                began = clock::now();
                return pid;
            }
            int ws;
            // This also reaps the child, so after -1 there is no process left to kill or wait for.
            if (waitpid(pid, &ws, WNOHANG) == pid)
                return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };

    clock::time_point began;
    // The first run is left to finish: it shows that the rewrite works and measures the time from
    // the first sight of the temporary file to the end of the run.
    int pid = start_copy(began);
    ASSERT_GT(pid, 0) << "the run ended before its copy was seen";
    int ws = 0;
    waitpid(pid, &ws, 0);
    auto copy_time = clock::now() - began;
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << e2e::slurp(d.path("stderr"));
    ASSERT_EQ(e2e::slurp(saved_path), new_bytes);

    constexpr int TRIES = 12;
    int killed_mid_copy = 0;
    for (int k = 0; k < TRIES; k++) {
        pid = start_copy(began);
        ASSERT_GT(pid, 0);
        // The kills are spread in eighths of that time: at once for k = 0, halfway for k = 4, the
        // full time for k = 8, and past it up to 11/8. Multiplying before dividing keeps the
        // fraction in whole clock ticks.
        auto when = began + copy_time * k / (TRIES - 4);
        while (clock::now() < when)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        // A run that has already ended stays a zombie until waitpid below, so its pid cannot have
        // passed to another process.
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);

        struct stat st;
        ASSERT_EQ(lstat(saved_path.c_str(), &st), 0) << "try " << k << ": no saved mailbox";
        std::string now = e2e::slurp(saved_path);
        // A plain comparison, so that a failure prints the size and not megabytes of mail.
        ASSERT_TRUE(now == old_bytes || now == new_bytes)
            << "try " << k << ": a saved mailbox of " << now.size() << " bytes";
        // The old mailbox with a temporary file beside it means that the kill came before the new
        // one took its place.
        if (now == old_bytes && lstat(temp_path.c_str(), &st) == 0)
            killed_mid_copy++;
    }
    RecordProperty("killed_mid_copy", killed_mid_copy);
    // If no kill fell into the copy, the checks above would have shown nothing about an
    // interrupted one.
    EXPECT_GT(killed_mid_copy, 0) << "no try stopped the copy under way";
}

// Python's mailbox module removing the same messages. Where a kept message
// lacks the empty line at its end, or text stands before the first message,
// Python writes otherwise: it drops that text and ends every message with an
// empty line. So: equal bytes where neither happens, else the same messages
// in the same order, each equal but for one line feed, and the text before
// the first message kept.
constexpr const char* PEER = R"PY(
import mailbox, shutil, sys
orig, ours_path, work, count, keys = sys.argv[1:6]
keys = [int(k) for k in keys.split(',') if k]
data = open(orig, 'rb').read()
ours = open(ours_path, 'rb').read()
shutil.copyfile(orig, work)
box = mailbox.mbox(work, create=False)
if len(box) != int(count):
    sys.exit('python finds %d messages, the reader %s' % (len(box), count))
for k in keys:
    box.remove(k)
box.flush()
box.close()
py = open(work, 'rb').read()

starts, pos = [], 0
for line in data.split(b'\n'):
    if line.startswith(b'From '):
        starts.append(pos)
    pos += len(line) + 1
preamble = data[:starts[0]] if starts else data
kept_whole = []
for i, s in enumerate(starts):
    end = starts[i + 1] if i + 1 < len(starts) else len(data)
    if i not in keys:
        kept_whole.append(data[s:end])
exact = preamble == b'' and all(m.endswith(b'\n\n') for m in kept_whole)
if exact:
    if ours != py:
        sys.exit('bytes differ from python (%d against %d)' % (len(ours), len(py)))
    print('exact')
    sys.exit(0)
if not ours.startswith(preamble):
    sys.exit('the text before the first message was not kept')
a = mailbox.mbox(ours_path, create=False)
b = mailbox.mbox(work, create=False)
am = [a.get_bytes(k, from_=True) for k in sorted(a.keys())]
bm = [b.get_bytes(k, from_=True) for k in sorted(b.keys())]
if len(am) != len(bm):
    sys.exit('%d messages against python %d' % (len(am), len(bm)))
for i, (x, y) in enumerate(zip(am, bm)):
    if x != y and x + b'\n' != y:
        sys.exit('message %d differs' % (i + 1))
print('per message')
)PY";

class ExpungeAgainstPython : public ExpungeRun, public testing::WithParamInterface<std::string> {};

TEST_P(ExpungeAgainstPython, ThirdGone)
{
    REQUIRE_OR_SKIP(std::system("python3 -c 'import mailbox' 2>/dev/null") == 0,
                    "python3 with its mailbox module is needed");
    std::string orig = e2e::source_dir() + "/" + GetParam();
    std::string bytes = e2e::slurp(orig);
    ASSERT_FALSE(bytes.empty()) << orig;
    mailbox_text box = split(bytes);
    ASSERT_GE(box.messages.size(), 3u);
    ASSERT_LE(box.messages.size(), MAX_LISTED);
    std::set<int> marked;
    std::string keys;
    for (size_t n = 3; n <= box.messages.size(); n += 3) {
        marked.insert(static_cast<int>(n));
        // Python numbers the messages from 0, so marks 3, 6 and 9 become the keys "2,5,8".
        keys += (keys.empty() ? "" : ",") + std::to_string(n - 1);
    }
    d.saved("joe", bytes);
    auto r = d.run(mark_script(box, marked));
    ASSERT_EQ(r.status, 0) << r.err;
    // Checked against the model first, so a failure here is told apart from a disagreement with
    // Python.
    EXPECT_EQ(saved(), box.without(marked));

    d.write("peer.py", PEER);
    // The arguments follow the order in which the script unpacks them. Python gets the original
    // and works on its own copy, python.mbox; the message count lets it stop early if it divides
    // the mailbox differently.
    std::string cmd = "python3 '" + d.path("peer.py") + "' '" + orig + "' '" +
                      d.path("drive/PCSAVED/joe") + "' '" + d.path("python.mbox") + "' " +
                      std::to_string(box.messages.size()) + " '" + keys + "' > '" +
                      d.path("peer.out") + "' 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << e2e::slurp(d.path("peer.out"));
    // Keeps in the test report whether the comparison was "exact" or "per message".
    RecordProperty("peer", e2e::slurp(d.path("peer.out")));
}

// The real mailboxes with enough messages for a third to be marked.
std::vector<std::string> marked_corpus()
{
    std::vector<std::string> names;
    // The test marks every third message, so a smaller mailbox would have none to remove.
    for (const auto& name : e2e::corpus_files())
        if (split(e2e::slurp(e2e::source_dir() + "/" + name)).messages.size() >= 3)
            names.push_back(name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, ExpungeAgainstPython, testing::ValuesIn(marked_corpus()),
    [](const auto& info) { return test_support::corpus_test_name(info.param); });

}  // namespace
