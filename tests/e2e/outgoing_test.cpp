// Replies and new messages: the editor run, the question and the queue file
// in the send folder under its temporary name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/ci.h"
#include "support/small_disk.h"
#include "support/utf8.h"

namespace {

namespace fs = std::filesystem;

const std::string MESSAGE =
    "From alice Mon Jan  1 00:00:00 2024\n"
    "From: Alice Full <alice@x.org>\n"
    "To: joe@example.org\n"
    "Subject: Hello there\n"
    "\n"
    "Line one\n"
    "\tTabbed\n";

// The quote file the display writes for MESSAGE: 7 lines, so the line just
// below the quote is 8.
const std::string QUOTE =
    "> From alice Mon Jan  1 00:00:00 2024 \r\n"
    "> From: Alice Full <alice@x.org> \r\n"
    "> To: joe@example.org \r\n"
    "> Subject: Hello there \r\n"
    ">  \r\n"
    "> Line one \r\n"
    ">  Tabbed \r\n";

// The same lines as body lines of the queue file.
const std::string QUOTED_BODY =
    "> From alice Mon Jan  1 00:00:00 2024  \n"
    "> From: Alice Full <alice@x.org>  \n"
    "> To: joe@example.org  \n"
    "> Subject: Hello there  \n"
    ">   \n"
    "> Line one  \n"
    ">  Tabbed  \n";

// The reply to MESSAGE as queued: the captured subject keeps its line feed.
const std::string REPLY = "To: alice@x.org\n"
                          "From: joseph\n"
                          "Subject:  Hello there\n\n\n" +
                          QUOTED_BODY;

const std::string EARLIER = "To: someone@else.org\nFrom: joe\nSubject: Earlier\n\nQueued before \n";

constexpr const char* QUESTION = "Do you want to send this message? (Y/N) ";
const std::string NOT_QUEUED = "mdmail: the message was not queued; its text is kept in msgtmp in ";
constexpr const char* NO_EDITPAR = "The environment variable EDITPAR is not set!\n";
constexpr const char* NO_EDITOR = "The environment variable EDITOR was not set! - Using EDLIN!\n";
constexpr const char* NOT_SENT = "\n\nThe message was not sent!\n";
constexpr const char* NO_ADDRESS = "\nCannot solve return address!!!\n";
constexpr const char* EDITPAR_IGNORED = "EDITPAR: not a template with one %d conversion, ignored\n";

// What was printed after each answer to the command prompt, up to the next
// prompt: element i follows the i-th prompt.
std::vector<std::string> after_prompts(const std::string& out)
{
    const std::string open = "\033[33;1m", close = "\033[37;0m";
    std::vector<std::string> parts;
    size_t at = out.find(open);
    while (at != std::string::npos) {
        size_t end = out.find(close, at);
        if (end == std::string::npos)
            break;
        end += close.size();
        size_t next = out.find(open, end);
        parts.push_back(out.substr(end, next == std::string::npos ? std::string::npos : next - end));
        at = next;
    }
    return parts;
}

// True when name is the temporary name for some second in [t0, t1].
bool temp_name_between(const std::string& name, std::time_t t0, std::time_t t1)
{
    for (std::time_t t = t0; t <= t1; t++) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(t));
        std::string h = hex;
        if (name == "0" + h.substr(h.size() - 7))
            return true;
    }
    return false;
}

std::vector<std::string> folder_names(const std::string& host)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Outgoing : public testing::Test {
protected:
    void SetUp() override
    {
        // The login differs from the mailbox name and from the sender text: the
        // From line carries the login.
        d.fake_net("joseph", "nfs1");
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = std::nullopt;
    }

    // A fake editor: records its arguments, the send folder's names and
    // content and the quote file as it found it, then runs extra.
    void editor(const std::string& extra = "", const std::string& name = "fed")
    {
        const std::string send = d.drive_dir + "/PCSEND";
        d.script(name, std::string("#!/bin/sh\n") +
                           "printf '%s\\n' \"$@\" > '" + d.root + "/args'\n" +
                           "ls -A '" + send + "' > '" + d.root + "/during'\n" +
                           "for f in '" + send + "'/*; do [ -f \"$f\" ] && cat \"$f\"; done" +
                           " > '" + d.root + "/during-content'\n" +
                           "if [ -e msgtmp ]; then cat msgtmp; else printf none; fi" +
                           " > '" + d.root + "/quote-before'\n" +
                           extra);
    }

    // The one name the send folder held during the edit.
    std::string held_name()
    {
        std::string during = d.read("during");
        EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 1) << during;
        return during.substr(0, during.find('\n'));
    }

    e2e::run_result run(const std::string& keyboard)
    {
        t0 = std::time(nullptr);
        auto r = d.run(keyboard);
        t1 = std::time(nullptr);
        return r;
    }

    e2e::drive d;
    std::time_t t0 = 0, t1 = 0;
};

TEST_F(Outgoing, ReplyIsQueuedUnderTheHandOver)
{
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe", EARLIER);
    d.env["EDITPAR"] = "+%d";
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u) << r.out;
    EXPECT_EQ(parts[1], QUESTION);

    EXPECT_EQ(d.read("args"), "+8\nmsgtmp\n");
    EXPECT_EQ(d.read("quote-before"), QUOTE);
    // While the editor runs the queue file is held under the temporary name
    // alone, with what was queued before.
    std::string held = held_name();
    EXPECT_TRUE(std::regex_match(held, std::regex("0[0-9a-f]{7}"))) << held;
    EXPECT_TRUE(temp_name_between(held, t0, t1)) << held;
    EXPECT_EQ(d.read("during-content"), EARLIER);

    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    EXPECT_EQ(d.read("drive/PCSEND/joe"), EARLIER + REPLY);
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
}

// An editor may leave the shared keyboard non-blocking. The answer typed
// after it ended must still be read: no key yet is no end of input.
TEST_F(Outgoing, EditorLeavingTheKeyboardNonBlockingLosesNoAnswer)
{
    d.spool("joe", MESSAGE);
    d.env["EDITPAR"] = "+%d";
    editor(std::string("python3 -c 'import os,fcntl; fl=fcntl.fcntl(0,fcntl.F_GETFL); ") +
           "fcntl.fcntl(0,fcntl.F_SETFL,fl|os.O_NONBLOCK)'\n" +
           "touch '" + d.root + "/edited'\n");
    int keyboard = -1;
    int pid = d.start_piped(&keyboard);
    ASSERT_GE(pid, 0);
    auto type = [&](const std::string& keys) {
        ASSERT_EQ(::write(keyboard, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
    type("\nr\n");
    for (int i = 0; i < 3000 && !d.exists("edited"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(d.exists("edited"));
    // The question is asked while the keyboard is still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type("y\nq\n");
    ::close(keyboard);
    auto r = d.finish(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u) << r.out;
    EXPECT_EQ(parts[1], QUESTION);
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY);
}

TEST_F(Outgoing, TwoRepliesInOneRunFollowEachOther)
{
    d.spool("joe", MESSAGE);
    editor();
    auto r = run("\nr\ny\n1\nr\nyes\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY + REPLY);
}

TEST_F(Outgoing, ReplyWithoutSenderTextHasNoFromLine)
{
    // A last line "To:" with nothing after it leaves the sender text empty.
    d.spool("joe", "From alice Mon Jan  1 00:00:00 2024\nFrom: alice@x.org\nSubject: s\n\nhi\nTo:");
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(d.read("drive/PCSEND/joe"),
              "To: alice@x.org\n"
              "Subject:  s\n\n\n"
              "> From alice Mon Jan  1 00:00:00 2024  \n"
              "> From: alice@x.org  \n"
              "> Subject: s  \n"
              ">   \n"
              "> hi  \n"
              "> To: \n");
}

// ---- nothing queued ---------------------------------------------------------

// R or S that ends before the editor: what is said after each prompt, from
// the first one checked on; no editor run, nothing in the send folder.
struct returns_case {
    const char* name;
    std::string mail = MESSAGE;  // the spool file
    const char* keys;
    size_t first;  // the prompt whose answer is said first
    std::vector<std::string> said;
    size_t prompts = 0;       // all prompts; 0: the keyboard ends in the compose
    const char* w = nullptr;  // what the W in keys wrote to cwd/out
};

void PrintTo(const returns_case& c, std::ostream* os) { *os << c.name; }

class ComposeReturns : public Outgoing, public testing::WithParamInterface<returns_case> {};

TEST_P(ComposeReturns, NothingQueued)
{
    const auto& c = GetParam();
    d.spool("joe", c.mail);
    editor();
    auto r = run(c.keys);
    EXPECT_EQ(r.status, 0);
    auto parts = after_prompts(r.out);
    if (c.prompts != 0) {
        ASSERT_EQ(parts.size(), c.prompts) << r.out;
    } else {
        ASSERT_GE(parts.size(), c.first + c.said.size()) << r.out;
    }
    for (size_t i = 0; i < c.said.size(); i++)
        EXPECT_EQ(parts[c.first + i], c.said[i]) << "after prompt " << c.first + i;
    EXPECT_FALSE(d.exists("args"));
    EXPECT_TRUE(folder_names(d.drive_dir + "/PCSEND").empty());
    if (c.w) {
        EXPECT_EQ(d.read("cwd/out"), c.w);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeReturns,
    testing::Values(
        // The quote file was left for W as the display wrote it.
        returns_case{.name = "ReplyWithoutAddress",
                     .mail = "From alice Mon Jan  1 00:00:00 2024\nSubject: s\n\nno sender\n",
                     .keys = "\nr\nw\nout\nq\n",
                     .first = 1,
                     .said = {NO_ADDRESS},
                     .prompts = 4,
                     .w = "From alice Mon Jan  1 00:00:00 2024 \r\nSubject: s \r\n \r\nno sender \r\n"},
        // Returns without a word, after removing the quote file.
        returns_case{.name = "EmptyToLine",
                     .keys = "\ns\n\nw\nout\nq\n",
                     .first = 1,
                     .said = {"To      : ", "\nYou must read a message first...\n"},
                     .prompts = 5},
        returns_case{.name = "EndOfInputAtTheToPrompt", .keys = "s\n", .first = 0, .said = {"To      : "}},
        returns_case{
            .name = "EndOfInputAtTheSubjectPrompt", .keys = "s\nbob\n", .first = 0, .said = {"To      : Subject : "}},
        returns_case{.name = "BlankAddressCannotBeSolved",
                     .keys = "s\n   \nSubject\nq\n",
                     .first = 0,
                     .said = {std::string("To      : Subject : ") + NO_ADDRESS},
                     .prompts = 2}),
    [](const auto& info) { return info.param.name; });

// ---- new messages -----------------------------------------------------------

// S whose editor writes the text: the queue file as it ends up.
struct new_message_case {
    const char* name;
    const char* editpar;  // nullptr: unset
    std::string text;     // printf format of what the editor writes
    const char* keys;
    size_t first;        // the prompt answered by the S
    const char* notice;  // said between the Subject prompt and the question
    std::string queued;
};

void PrintTo(const new_message_case& c, std::ostream* os) { *os << c.name; }

class NewMessage : public Outgoing, public testing::WithParamInterface<new_message_case> {};

TEST_P(NewMessage, Queued)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    if (c.editpar)
        d.env["EDITPAR"] = c.editpar;
    editor("printf '" + c.text + "' > msgtmp\n");
    auto r = run(c.keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), c.first + 2) << r.out;
    EXPECT_EQ(parts[c.first], std::string("To      : Subject : ") + c.notice + QUESTION);
    // No count for a new message: the template is not used.
    EXPECT_EQ(d.read("args"), "msgtmp\n");
    EXPECT_EQ(d.read("quote-before"), "none");
    EXPECT_EQ(d.read("drive/PCSEND/joe"), c.queued);
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
}

const std::string LONG_LINE(200, 'x');
// Where a long line's second piece begins, as where a line does.
const std::string TWO_PIECES = std::string(157, 'y') + "From: mid";

INSTANTIATE_TEST_SUITE_P(
    Cases, NewMessage,
    testing::Values(
        // Shown a message first, still no quote file.
        new_message_case{"StartsWithoutQuoteFile", "+%d", "Hi Bob\\n", "\ns\nFriend <bob@y.org>\nLunch\ny\nq\n", 1, "",
                         "To: bob@y.org\nFrom: joseph\nSubject: Lunch\n\nHi Bob \n"},
        // A subject beginning with a space gives two spaces after the colon.
        new_message_case{"EditparUnsetSaysSo", nullptr, "Hi\\n", "s\nbob\n Lunch\ny\nq\n", 0, NO_EDITPAR,
                         "To: bob\nFrom: joseph\nSubject:  Lunch\n\nHi \n"},
        new_message_case{"EmptySubjectPutsTheBodyBelowFrom", nullptr, "Hi\\n\\nBye\\n", "s\nbob\n\ny\nq\n", 0,
                         NO_EDITPAR, "To: bob\nFrom: joseph\nHi \n \nBye \n"},
        new_message_case{"BodyLinesAreWrittenAsData", nullptr,
                         "From: someone\\nTo: x\\nTo:y\\nfrom: small\\n> From: quoted\\nFrom nocolon\\n"
                         "\\tTab\\nA\\001B\\rC\\n%%d %%s \\\\n\\n\\200\\377 high\\n" +
                             LONG_LINE + "\\n" + TWO_PIECES + "\\n\\r\\nlast\\032after ctrl-z\\n",
                         "s\nbob\nBody\ny\nq\n", 0, NO_EDITPAR,
                         "To: bob\nFrom: joseph\nSubject: Body\n\n"
                         "_From: someone \n"
                         "_To: x \n"
                         "_To:y \n"
                         "from: small \n"
                         "> From: quoted \n"
                         "From nocolon \n"
                         " Tab \n"
                         "A B C \n"
                         "%d %s \\n \n"
                         "\200\377 high \n" +
                             std::string(157, 'x') + "\n" + std::string(43, 'x') + " \n" + std::string(157, 'y') +
                             "\n_From: mid \n"
                             " \n"
                             "last\n"}),
    [](const auto& info) { return info.param.name; });

// ---- the editor ends badly --------------------------------------------------

// The editor fails or is killed: the message is abandoned, the queue file
// as it was, the text the editor left still there for W.
struct editor_fails_case {
    const char* name;
    bool earlier;       // EARLIER queued before
    const char* exits;  // the editor's last lines
    const char* w;      // nullptr: no W; else what W wrote to cwd/out
};

void PrintTo(const editor_fails_case& c, std::ostream* os) { *os << c.name; }

class EditorFails : public Outgoing, public testing::WithParamInterface<editor_fails_case> {};

TEST_P(EditorFails, Abandons)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    if (c.earlier)
        d.write("drive/PCSEND/joe", EARLIER);
    editor(c.exits);
    auto r = run(std::string("\nr\n") + (c.w ? "w\nout\n" : "") + "q\n");
    EXPECT_EQ(r.status, 0);
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), c.w ? 4u : 3u) << r.out;
    EXPECT_EQ(parts[1], std::string(NO_EDITPAR) + NOT_SENT);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    // Without an earlier queue, the file opened before the editor ran stays,
    // empty, under its name.
    EXPECT_EQ(d.read("drive/PCSEND/joe"), c.earlier ? EARLIER : "");
    if (c.w) {
        EXPECT_EQ(d.read("cwd/out"), c.w);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorFails,
    testing::Values(editor_fails_case{"ExitStatusKeepsTheEditedText", true, "printf 'draft\\r\\n' > msgtmp\nexit 1\n",
                                      "aft\r\n"},
                    editor_fails_case{"KilledBySignal", false, "kill -9 $$\n", nullptr}),
    [](const auto& info) { return info.param.name; });

// ---- no editor started ------------------------------------------------------

// EDITOR names no program that starts: said in one line, and the question
// still comes. The fake editor is there but cannot run, so no row's editor
// starts.
struct not_started_case {
    const char* name;
    const char* editor;   // EDITOR; nullptr: unset
    const char* editpar;  // nullptr: unset
    std::string said;     // the error output
    const char* notice;   // said before the question
    bool earlier;         // EARLIER queued before
    const char* answer;
    std::string queued;
};

void PrintTo(const not_started_case& c, std::ostream* os) { *os << c.name; }

class EditorNotStarted : public Outgoing, public testing::WithParamInterface<not_started_case> {};

TEST_P(EditorNotStarted, SaysWhy)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    if (c.earlier)
        d.write("drive/PCSEND/joe", EARLIER);
    editor();
    ASSERT_EQ(chmod((d.bin + "/fed").c_str(), 0644), 0);
    d.env["EDITOR"] = c.editor ? std::optional<std::string>(c.editor) : std::nullopt;
    if (c.editpar)
        d.env["EDITPAR"] = c.editpar;
    auto r = run(std::string("\nr\n") + c.answer + "\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.said);
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u) << r.out;
    EXPECT_EQ(parts[1], std::string(c.notice) + QUESTION);
    EXPECT_FALSE(d.exists("args"));
    EXPECT_EQ(d.read("drive/PCSEND/joe"), c.queued);
}

const std::string NOT_FOUND = "no-such-editor: not found; set EDITOR\n";
const std::string EMPTY_EDITOR = "EDITOR is empty: set it to your editor's name, e.g. EDITOR=vi\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorNotStarted,
    testing::Values(
        // Answered yes, the quote is sent as it stands.
        not_started_case{"MissingForAReplySendsTheQuote", "no-such-editor", nullptr, NOT_FOUND, NO_EDITPAR, true, "y",
                         EARLIER + REPLY},
        not_started_case{"MissingWithOptionsIsNamedAlone", "no-such-editor -u NONE", nullptr, NOT_FOUND, NO_EDITPAR,
                         false, "n", ""},
        // With EDITOR unset on Linux there is no edlin: said, and the
        // question follows as the system has it.
        not_started_case{"UnsetWithoutEdlin", nullptr, nullptr, "edlin: not found; set EDITOR\n", NO_EDITOR, false, "n",
                         ""},
        // An empty EDITOR (or blanks alone) names no program: said as such,
        // not as a program called "".
        not_started_case{"Empty", "", "+%d", EMPTY_EDITOR, "", false, "n", ""},
        not_started_case{"BlanksAlone", " \t ", "+%d", EMPTY_EDITOR, "", false, "n", ""},
        not_started_case{"CannotRun", "fed", nullptr, std::string("fed: ") + std::strerror(EACCES) + "; set EDITOR\n",
                         NO_EDITPAR, false, "n", ""}),
    [](const auto& info) { return info.param.name; });

// ---- the run ends, the queue back as it was ---------------------------------

// The text cannot be copied to the queue file: the run ends, and the queue
// file is back under its name without the failed message's header lines.
struct queue_back_case {
    const char* name;
    const char* editor;  // EDITOR
    const char* edits;   // what the editor does
    const char* keys;
    const char* said;  // the error output
};

void PrintTo(const queue_back_case& c, std::ostream* os) { *os << c.name; }

class QueueBack : public Outgoing, public testing::WithParamInterface<queue_back_case> {};

TEST_P(QueueBack, AsItWas)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe", EARLIER);
    editor(c.edits);
    d.env["EDITOR"] = c.editor;
    auto r = run(c.keys);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    EXPECT_EQ(d.read("drive/PCSEND/joe"), EARLIER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueBack,
    testing::Values(queue_back_case{"MissingEditorForANewMessage", "no-such-editor", "", "s\nbob\nSubj\ny\nq\n",
                                    "no-such-editor: not found; set EDITOR\nmsgtmp: No such file or directory\n"},
                    queue_back_case{"QuoteFileGoneForACopy", "fed", "rm msgtmp; mkdir msgtmp\n", "\nr\ny\nq\n",
                                    "msgtmp: Is a directory\n"}),
    [](const auto& info) { return info.param.name; });

// EDITOR as Linux users set it: the program's name, then its own arguments,
// split at blanks with no shell, before the line parameter and msgtmp.
struct editor_case {
    const char* name;
    const char* editor;
    const char* editpar;  // nullptr: unset
    const char* args;     // what the editor got, one a line
};

void PrintTo(const editor_case& c, std::ostream* os) { *os << c.name; }

class EditorWithOptions : public Outgoing, public testing::WithParamInterface<editor_case> {};

TEST_P(EditorWithOptions, SplitAtBlanks)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    d.env["EDITOR"] = c.editor;
    if (c.editpar)
        d.env["EDITPAR"] = c.editpar;
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.read("args"), c.args);
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorWithOptions,
    testing::Values(
        editor_case{"OneOption", "fed -u NONE", "+%d", "-u\nNONE\n+8\nmsgtmp\n"},
        editor_case{"WithoutEditpar", "fed --wait", nullptr, "--wait\nmsgtmp\n"},
        editor_case{"BlanksAndTabsRunTogether", "  fed \t -nw  ", "+%d", "-nw\n+8\nmsgtmp\n"},
        // No shell: quotes, $ and ; are bytes of the arguments.
        editor_case{"NothingIsAShell", "fed 'a b' $HOME;x", nullptr, "'a\nb'\n$HOME;x\nmsgtmp\n"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(Outgoing, EditorUnsetRunsEdlinWithoutLookingAtEditpar)
{
    d.spool("joe", MESSAGE);
    d.env["EDITOR"] = std::nullopt;
    d.env["EDITPAR"] = "%s%n";
    editor("", "edlin");
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], std::string(NO_EDITOR) + QUESTION);
    EXPECT_EQ(d.read("args"), "msgtmp\n");
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY);
}

// ---- EDITPAR templates -----------------------------------------------------

struct template_case {
    const char* name;
    const char* editpar;  // nullptr: unset, which is said
    const char* args;     // what the editor was given
    bool ignored;         // the template was refused, in one line
};

class EditparTemplate : public Outgoing, public testing::WithParamInterface<template_case> {};

TEST_P(EditparTemplate, OnlyTheCount)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    if (c.editpar)
        d.env["EDITPAR"] = c.editpar;
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(d.read("args"), c.args);
    EXPECT_EQ(r.err, c.ignored ? EDITPAR_IGNORED : "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], std::string(c.editpar ? "" : NO_EDITPAR) + QUESTION);
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditparTemplate,
    testing::Values(
        template_case{"Plus", "+%d", "+8\nmsgtmp\n", false},
        template_case{"PercentAndZeroPadding", "%%%05d", "%00008\nmsgtmp\n", false},
        template_case{"CutTo19", "--line-number-is=%d-and-more", "--line-number-is=8-\nmsgtmp\n", false},
        template_case{"StringAndStore", "%s%n", "msgtmp\n", true},
        template_case{"TwoConversions", "%d%d", "msgtmp\n", true},
        template_case{"StarWidth", "%*d", "msgtmp\n", true},
        template_case{"Unsigned", "+%u", "+8\nmsgtmp\n", false},
        template_case{"Hex", "+%x", "+8\nmsgtmp\n", false},
        template_case{"OctalWithWidth", "-%03o", "-010\nmsgtmp\n", false},
        template_case{"HexCapitalsAlternate", "%#X", "0X8\nmsgtmp\n", false},
        template_case{"Character", "%c", "msgtmp\n", true},
        // Text without a conversion is harmless: handed on as it stands.
        template_case{"NoConversion", "-n", "-n\nmsgtmp\n", false},
        template_case{"Empty", "", "\nmsgtmp\n", false},
        // The editor gets the quote file alone.
        template_case{"Unset", nullptr, "msgtmp\n", false}),
    [](const auto& info) { return info.param.name; });

// ---- the question ----------------------------------------------------------

struct answer_case {
    const char* name;
    const char* answers;  // keyboard lines after the R
    int questions;
    bool sent;
};

class SendQuestion : public Outgoing, public testing::WithParamInterface<answer_case> {};

TEST_P(SendQuestion, FirstCharacterCounts)
{
    const auto& c = GetParam();
    d.spool("joe", MESSAGE);
    d.env["EDITPAR"] = "+%d";
    editor();
    auto r = run(std::string("\nr\n") + c.answers + "q\n");
    EXPECT_EQ(r.status, 0);
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u) << r.out;
    std::string asked;
    for (int i = 0; i < c.questions; i++)
        asked += QUESTION;
    EXPECT_EQ(parts[1], asked);
    // Abandoned, the file opened before the editor stays, empty.
    EXPECT_EQ(d.read("drive/PCSEND/joe"), c.sent ? REPLY : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendQuestion,
    testing::Values(
        answer_case{"SmallY", "y\n", 1, true},
        answer_case{"CapitalY", "Y\n", 1, true},
        answer_case{"Yes", "yes\n", 1, true},
        answer_case{"SmallN", "n\n", 1, false},
        answer_case{"CapitalN", "N\n", 1, false},
        answer_case{"No", "nope\n", 1, false},
        answer_case{"EmptyAsksAgain", "\ny\n", 2, true},
        answer_case{"OtherAsksAgain", "x\n\nn\n", 3, false},
        answer_case{"SpaceBeforeYAsksAgain", " y\nN\n", 2, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Outgoing, EndOfInputAtTheQuestionAbandons)
{
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe", EARLIER);
    d.env["EDITPAR"] = "+%d";
    editor();
    auto r = run("\nr\n");
    EXPECT_EQ(r.status, 0);
    auto parts = after_prompts(r.out);
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[1], QUESTION);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    EXPECT_EQ(d.read("drive/PCSEND/joe"), EARLIER);
}

// ---- the hand-over ---------------------------------------------------------

TEST_F(Outgoing, QueueFileThatAppearsDuringTheEditIsNeverReplaced)
{
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe", EARLIER);
    d.env["EDITPAR"] = "+%d";
    editor("printf 'Other run\\n' > '" + d.drive_dir + "/PCSEND/joe'\n");
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    std::string held = held_name();
    EXPECT_EQ(r.err, "M:\\PCSEND\\" + held + ": File exists\n");
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), (std::vector<std::string>{held, "joe"}));
    EXPECT_EQ(d.read("drive/PCSEND/joe"), "Other run\n");
    // The confirmed message stays whole under the temporary name.
    EXPECT_EQ(d.read("drive/PCSEND/" + held), EARLIER + REPLY);

    // No run holds it any more: the next one hands it back after the file
    // that appeared meanwhile, nothing replaced, nothing stranded.
    editor();
    auto next = run("q\n");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), (std::vector<std::string>{"joe"}));
    EXPECT_EQ(d.read("drive/PCSEND/joe"), "Other run\n" + EARLIER + REPLY);
}

TEST_F(Outgoing, QueueFileThatCannotBeOpenedIsPutBack)
{
    // A folder in the queue file's place renames, but does not open.
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe/inside", "kept");
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("M:\\\\PCSEND\\\\0[0-9a-f]{7}: Is a directory\n"))) << r.err;
    EXPECT_FALSE(d.exists("args"));
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), std::vector<std::string>{"joe"});
    EXPECT_EQ(d.read("drive/PCSEND/joe/inside"), "kept");
}

TEST_F(Outgoing, MissingSendFolderEndsTheRun)
{
    d.spool("joe", MESSAGE);
    fs::remove_all(d.drive_dir + "/PCSEND");
    editor();
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(std::regex_match(r.err,
                                 std::regex("mdmail: the mail drive .* has no PCSEND folder: .*\n"
                                            "M:\\\\PCSEND\\\\0[0-9a-f]{7}: No such file or directory\n")))
        << r.err;
    EXPECT_FALSE(d.exists("args"));
}

TEST_F(Outgoing, FullDiskLeavesTheQueueFileAsItWas)
{
    test_support::small_disk disk(d.drive_dir + "/PCSEND", "64k");
    REQUIRE_SMALL_DISK(disk);
    d.spool("joe", MESSAGE);
    d.write("drive/PCSEND/joe", EARLIER);
    {
        // Fill what is left of the folder's disk.
        std::ofstream fill(d.drive_dir + "/PCSEND/zfill", std::ios::binary);
        std::string block(4096, 'f');
        for (int i = 0; i < 64 && fill.write(block.data(), static_cast<std::streamsize>(block.size())); i++) {
        }
    }
    std::string answer, escaped;
    for (int i = 0; i < 400; i++) {
        std::string line = "a line of the answer that will not fit on the disk " + std::to_string(i);
        answer += line + "\n";
        escaped += line + "\\n";
    }
    editor("printf '" + escaped + "' > msgtmp\n");
    auto r = run("\nr\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    std::string during = d.read("during");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(during, m, std::regex("0[0-9a-f]{7}"))) << during;
    std::string held = m.str();
    EXPECT_EQ(r.err, "M:\\PCSEND\\" + held + ": No space left on device\n" + NOT_QUEUED + d.cwd + "\n");
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), (std::vector<std::string>{"joe", "zfill"}));
    EXPECT_EQ(d.read("drive/PCSEND/joe"), EARLIER);
    // The answer is not lost: the quote file keeps it.
    EXPECT_EQ(d.read("cwd/msgtmp"), answer);
}

struct full_drive_case {
    const char* name;
    const char* full;  // the drive's folder whose disk is full
    const char* said;  // the first line on the error output, after "M:\"
};

void PrintTo(const full_drive_case& c, std::ostream* os) { *os << c.name; }

class FullDrive : public Outgoing, public testing::WithParamInterface<full_drive_case> {};

// S with no queue file before, on a drive whose disk is full: the message is
// not queued, that is said with where its text is, and the run leaves
// nothing on the drive that was not there.
TEST_P(FullDrive, LeavesNothingSaysWhereTextIs)
{
    const auto& c = GetParam();
    const std::string full = d.drive_dir + "/" + c.full;
    test_support::small_disk disk(full, "64k");
    REQUIRE_SMALL_DISK(disk);
    d.write("drive/PCSAVED/joe", MESSAGE);
    {
        std::ofstream fill(full + "/zfill", std::ios::binary);
        std::string block(4096, 'f');
        for (int i = 0; i < 64 && fill.write(block.data(), static_cast<std::streamsize>(block.size())); i++) {
        }
    }
    auto send_before = folder_names(d.drive_dir + "/PCSEND");
    auto saved_before = folder_names(d.drive_dir + "/PCSAVED");
    editor("printf 'my answer\\n' > msgtmp\n");
    auto r = run("s\nann@x.org\nHi\ny\nq\n");
    EXPECT_EQ(r.status, 9);
    std::string held = d.read("during");
    held = held.substr(0, held.find('\n'));
    std::string said = c.said;
    said.replace(said.find('#'), 1, held);
    EXPECT_EQ(r.err, "M:\\" + said + ": No space left on device\n" + NOT_QUEUED + d.cwd + "\n");
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSEND"), send_before);
    EXPECT_EQ(folder_names(d.drive_dir + "/PCSAVED"), saved_before);
    EXPECT_EQ(d.read("cwd/msgtmp"), "my answer\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outgoing, FullDrive,
    // The journal goes first: on a full PCSAVED it is what fails.
    testing::Values(full_drive_case{"SendFolder", "PCSEND", "PCSEND\\#"},
                    full_drive_case{"SavedFolder", "PCSAVED", "PCSAVED\\.#.snd"}),
    [](const auto& info) { return info.param.name; });

// ---- a real editor ---------------------------------------------------------

TEST_F(Outgoing, ReplyEditedWithEd)
{
    REQUIRE_OR_SKIP(access("/usr/bin/ed", X_OK) == 0, "no ed on this machine");
    d.spool("joe", MESSAGE);
    d.env["EDITOR"] = "ed";
    // mdmail's lines, then ed's commands on the same keyboard, then the
    // answer to the question.
    auto r = run("\nr\n$a\nmy answer\n.\nw\nq\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto parts = after_prompts(r.out);
    ASSERT_EQ(parts.size(), 3u) << r.out;
    // ed says the sizes it read and wrote.
    EXPECT_EQ(parts[1], std::string(NO_EDITPAR) + std::to_string(QUOTE.size()) + "\n" +
                            std::to_string(QUOTE.size() + 10) + "\n" + QUESTION);
    EXPECT_EQ(d.read("drive/PCSEND/joe"), REPLY + "my answer \n");
}

// ---- whole characters ------------------------------------------------------

std::string umlauts(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += "\xc3\xbc";
    return s;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

void expect_well_formed_lines(const std::string& text, const char* what)
{
    for (const auto& line : lines_of(text))
        EXPECT_TRUE(test_support::well_formed_utf8(line)) << what << ": " << line;
}

// A line of 200 bytes of u-umlauts, which no piece of 157 bytes can hold
// whole: shown, quoted, written by W, replied to with R, and a new message
// of such a line sent with S. Every line is whole characters, and the pieces
// joined back give the line.
TEST_F(Outgoing, LongLinesOfUtf8AreCutBetweenCharacters)
{
    const std::string line = umlauts(100);
    d.spool("joe", "From alice Mon Jan  1 00:00:00 2024\n"
                   "From: Alice <alice@x.org>\n"
                   "Subject:" +
                       umlauts(70) + "\n"
                                     "\n" +
                       line + "\n");
    // The reply's editor keeps the quote; the new message's writes the line.
    d.script("fed", "#!/bin/sh\n"
                    "if [ -e msgtmp ]; then cp msgtmp '" +
                        d.root + "/quote-seen'; "
                                 "else printf '" +
                        line + "\\n' > msgtmp; fi\n");
    auto r = run("\nw\ncopy.txt\nr\ny\ns\nbob@x.org\nHi\ny\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(e2e::from_clear(r.out).find("\n" + line + "\n"), std::string::npos) << "shown whole";

    // 157 bytes would end inside the 79th character: the piece holds 78.
    const std::string quote = d.read("quote-seen");
    EXPECT_EQ(quote, "> From alice Mon Jan  1 00:00:00 2024 \r\n"
                     "> From: Alice <alice@x.org> \r\n"
                     "> Subject:" +
                         umlauts(70) + " \r\n"
                                       ">  \r\n"
                                       "> " +
                         umlauts(78) + "\r\n"
                                       "> " +
                         umlauts(22) + " \r\n");
    const std::string copy = d.read("cwd/copy.txt");
    auto copied = lines_of(copy);
    ASSERT_EQ(copied.size(), 6u) << copy;
    EXPECT_EQ(copied[4] + copied[5], umlauts(78) + "\r\n" + umlauts(22) + " \r\n");

    // The reply's subject is cut at 119 bytes, before the 60th character;
    // the quote line of 158 bytes is cut again, before its last character.
    const std::string reply = "To: alice@x.org\n"
                              "From: joseph\n"
                              "Subject: " +
                              umlauts(59) + "\n\n"
                                            "> From alice Mon Jan  1 00:00:00 2024  \n"
                                            "> From: Alice <alice@x.org>  \n"
                                            "> Subject:" +
                              umlauts(70) + "  \n"
                                            ">   \n"
                                            "> " +
                              umlauts(77) + "\n" +
                              umlauts(1) + " \n"
                                           "> " +
                              umlauts(22) + "  \n";
    const std::string sent = "To: bob@x.org\n"
                             "From: joseph\n"
                             "Subject: Hi\n\n" +
                             umlauts(78) + "\n" + umlauts(22) + " \n";
    const std::string queue = d.read("drive/PCSEND/joe");
    EXPECT_EQ(queue, reply + sent);

    expect_well_formed_lines(quote, "msgtmp");
    expect_well_formed_lines(copy, "W copy");
    expect_well_formed_lines(queue, "queue file");
    // Joined back, each cut line is the line again (its line feed a blank).
    auto strip = [](std::string s, const std::string& head, const std::string& tail) {
        EXPECT_EQ(s.substr(0, head.size()), head);
        EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
        return s.substr(head.size(), s.size() - head.size() - tail.size());
    };
    auto quoted = lines_of(quote);
    EXPECT_EQ(strip(quoted[4], "> ", "\r\n") + strip(quoted[5], "> ", " \r\n"), line);
    EXPECT_EQ(strip(copied[4], "", "\r\n") + strip(copied[5], "", " \r\n"), line);
    auto queued = lines_of(sent);
    EXPECT_EQ(strip(queued[4], "", "\n") + strip(queued[5], "", " \n"), line);
}

}  // namespace
