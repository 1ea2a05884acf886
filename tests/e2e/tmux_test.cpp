// mdmail in a real terminal: tmux gives it a pseudo-terminal, so the
// interrupt key arrives as the terminal driver sends it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Runs tmux with args on the private socket; returns its standard output.
std::string tmux(const std::string& socket, const std::vector<std::string>& args, int* status = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        unsetenv("TMUX");  // not the tmux the tests themselves may run in
        std::vector<std::string> all{"tmux", "-S", socket};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("tmux", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (status)
        *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return out;
}

class Terminal : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_OR_SKIP(on_path("tmux"), "tmux is not installed");
        socket = d.root + "/tmux.sock";
    }
    void TearDown() override
    {
        if (!socket.empty())
            tmux(socket, {"kill-server"});
    }

    std::string screen() { return tmux(socket, {"capture-pane", "-p", "-t", "mail"}); }
    std::string pane(const char* format)
    {
        return tmux(socket, {"display-message", "-p", "-t", "mail", format});
    }

    // Polls the pane until text shows; the bound only keeps a broken run
    // from hanging the suite.
    bool wait_for(const std::string& text)
    {
        for (int i = 0; i < 1000; i++) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // mdmail in a session of its own on a drive with one message.
    void start(const std::string& message = "From ann Mon Jan  1 00:00:00 2024\nFrom: ann@x\n"
                                            "Subject: hello\n\nThe first message's body.\n")
    {
        d.fake_net("joe", "server");
        d.spool("joe", message);

        std::vector<std::string> args{"new-session", "-d", "-s", "mail", "-x", "100", "-y", "30",
                                      "-c", d.cwd, "/usr/bin/env", "-i"};
        for (const auto& [k, v] : d.env)
            if (v)
                args.push_back(k + "=" + *v);
        args.push_back("TERM=xterm");
        args.push_back(MDMAIL_BIN);
        int status = -1;
        tmux(socket, args, &status);
        ASSERT_EQ(status, 0) << "tmux could not start a session";
        // Keep the pane once mdmail has ended, to read how it ended.
        tmux(socket, {"set-option", "-t", "mail", "remain-on-exit", "on"});
    }

    e2e::drive d;
    std::string socket;
};

TEST_F(Terminal, EnterShowsMessageInterruptKeyIgnoredQuitEnds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for("Read message number 1>")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "Enter"});
    ASSERT_TRUE(wait_for("The first message's body.")) << screen();
    ASSERT_TRUE(wait_for("End of messages>")) << screen();

    tmux(socket, {"send-keys", "-t", "mail", "C-c"});
    // The terminal echoes the key; the program must still be there to take
    // the next line, and show its prompt for it.
    ASSERT_TRUE(wait_for("^C")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "h", "Enter"});
    ASSERT_TRUE(wait_for("=List all messages (new and saved)")) << screen();
    EXPECT_EQ(pane("#{pane_dead}"), "0\n");

    tmux(socket, {"send-keys", "-t", "mail", "q", "Enter"});
    // The exit status comes with the child's end, which tmux may learn of
    // after the terminal has closed, and under load sometimes not at all:
    // then the quote file, deleted only by an orderly end, tells.
    std::string ended;
    for (int i = 0; i < 1000; i++) {
        ended = pane("#{pane_dead}:#{pane_dead_status}");
        if (ended != "0:\n" && (ended != "1:\n" || i > 250))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended != "1:\n") {
        EXPECT_EQ(ended, "1:0\n") << screen();
    }
    EXPECT_EQ(pane("#{pane_dead}"), "1\n") << screen();
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
}

// Ctrl-D at a prompt ends the input there; the terminal echoes no line
// end for it, so mdmail gives one: the next prompt stands on a line of its
// own.
TEST_F(Terminal, EndOfInputAtAPromptEndsItsLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for("Read message number 1>")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "s", "Enter"});
    // The pane's lines come without their trailing blanks.
    ASSERT_TRUE(wait_for("To      :")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "C-d"});
    EXPECT_TRUE(wait_for("To      :\nRead message number 1>")) << screen();
    // Once the keyboard has ended, every prompt ends its line, the run too.
    tmux(socket, {"send-keys", "-t", "mail", "C-d"});
    for (int i = 0; i < 500 && pane("#{pane_dead}") != "1\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pane("#{pane_dead}"), "1\n") << screen();
}

// The text view on a real terminal: the screen is cleared and shows the
// decoded message from its top line.
void expect_top(const std::string& screen, const std::string& top)
{
    EXPECT_EQ(screen.substr(0, top.size()), top) << screen;
}

TEST_F(Terminal, TextViewOfAMultipartMessage)
{
    d.env["MDMAIL_VIEW"] = "text";
    ASSERT_NO_FATAL_FAILURE(start("From ann Mon Jan  1 00:00:00 2024\n"
                                  "From: =?UTF-8?Q?Ann_Bj=C3=B6rk?= <ann@x>\n"
                                  "Subject: =?UTF-8?B?UmFwcG9ydA==?=\n"
                                  "Content-Type: multipart/mixed; boundary=B\n\n"
                                  "--B\nContent-Type: text/plain; charset=utf-8\n"
                                  "Content-Transfer-Encoding: quoted-printable\n\n"
                                  "H=C3=A4r =C3=A4r den.\n"
                                  "--B\nContent-Type: application/pdf; name=r.pdf\n"
                                  "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--B--\n"));
    ASSERT_TRUE(wait_for("Read message number 1>")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "Enter"});
    ASSERT_TRUE(wait_for("End of messages>")) << screen();
    expect_top(screen(), "From ann Mon Jan  1 00:00:00 2024\n"
                         "From: Ann Bj\xC3\xB6rk <ann@x>\n"
                         "Subject: Rapport\n"
                         "\n"
                         "H\xC3\xA4r \xC3\xA4r den.\n"
                         "[part 2: application/pdf: r.pdf, 9 bytes]\n"
                         "End of messages>");
    tmux(socket, {"send-keys", "-t", "mail", "q", "Enter"});
}

TEST_F(Terminal, TextViewOfAnHtmlMessageThroughW3m)
{
    REQUIRE_OR_SKIP(on_path("w3m"), "w3m is not installed");
    d.env["MDMAIL_VIEW"] = "text";
    ASSERT_NO_FATAL_FAILURE(start("From ann Mon Jan  1 00:00:00 2024\n"
                                  "Subject: html\n"
                                  "Content-Type: text/html; charset=utf-8\n\n"
                                  "<html><body><h1>Title</h1><ul><li>one</li><li>two</li></ul>"
                                  "</body></html>\n"));
    ASSERT_TRUE(wait_for("Read message number 1>")) << screen();
    tmux(socket, {"send-keys", "-t", "mail", "Enter"});
    ASSERT_TRUE(wait_for("End of messages>")) << screen();
    expect_top(screen(), "From ann Mon Jan  1 00:00:00 2024\n"
                         "Subject: html\n"
                         "\n"
                         "Title\n"
                         "\n"
                         "  \xE2\x80\xA2 one\n"
                         "  \xE2\x80\xA2 two\n"
                         "\n"
                         "End of messages>");
    tmux(socket, {"send-keys", "-t", "mail", "q", "Enter"});
}

// --- The README's editor examples ------------------------------------------

struct editor_example {
    std::string editor;
    std::string editpar;  // empty: unset
};

// Every "export EDITOR=..." line of the README, commented out or not.
std::vector<editor_example> readme_editor_examples()
{
    std::vector<editor_example> out;
    std::stringstream readme(e2e::slurp(e2e::source_dir() + "/README.md"));
    static const std::regex line(R"(^(?:# )?export (?:\S+ )*EDITOR=("[^"]*"|\S+)(?: EDITPAR=(\S+))?.*)");
    std::string text;
    while (std::getline(readme, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        std::string editor = m.str(1);
        if (editor.size() >= 2 && editor.front() == '"')
            editor = editor.substr(1, editor.size() - 2);
        out.push_back({editor, m.str(2)});
    }
    return out;
}

void PrintTo(const editor_example& e, std::ostream* os) { *os << e.editor; }

class ReadmeEditor : public Terminal, public testing::WithParamInterface<editor_example> {
protected:
    void keys(const std::vector<std::string>& list)
    {
        std::vector<std::string> args{"send-keys", "-t", "mail"};
        args.insert(args.end(), list.begin(), list.end());
        tmux(socket, args);
    }
    void text(const std::string& literal) { tmux(socket, {"send-keys", "-t", "mail", "-l", literal}); }
};

const char* const REPLY_LINE = "Reply below the quote.";

// Each example, as a user copies it, opens the quote of a reply, takes a
// line below it, and sends it: no error stops the editor on the way, and no
// quoted line shows a carriage return.
TEST_P(ReadmeEditor, RepliesBelowTheQuote)
{
    const editor_example& e = GetParam();
    std::string program = e.editor.substr(0, e.editor.find(' '));
    REQUIRE_OR_SKIP(on_path(program), program + " is not installed");
    d.env["EDITOR"] = e.editor;
    if (e.editpar.empty())
        d.env["EDITPAR"] = std::nullopt;
    else
        d.env["EDITPAR"] = e.editpar;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for("Read message number 1>")) << screen();
    keys({"Enter"});
    ASSERT_TRUE(wait_for("End of messages>")) << screen();
    keys({"r", "Enter"});

    if (program == "vi" || program == "vim") {
        ASSERT_TRUE(wait_for("\"msgtmp\"")) << screen();
        keys({"o"});
        text(REPLY_LINE);
        keys({"Escape"});
        ASSERT_TRUE(wait_for(REPLY_LINE)) << screen();
        std::string editing = screen();
        EXPECT_EQ(editing.find("E16"), std::string::npos) << editing;
        EXPECT_EQ(editing.find("^M"), std::string::npos) << editing;
        text(":wq");
        keys({"Enter"});
    } else if (program == "nano") {
        ASSERT_TRUE(wait_for("msgtmp")) << screen();
        text(REPLY_LINE);
        ASSERT_TRUE(wait_for(REPLY_LINE)) << screen();
        std::string editing = screen();
        EXPECT_EQ(editing.find("^M"), std::string::npos) << editing;
        keys({"C-o"});
        ASSERT_TRUE(wait_for("File Name to Write")) << screen();
        keys({"Enter"});
        ASSERT_TRUE(wait_for("Wrote")) << screen();
        keys({"C-x"});
    } else if (program == "ed") {
        // ed says the quote's size, then takes commands.
        ASSERT_TRUE(wait_for("EDITPAR is not set!\n")) << screen();
        for (const char* command : {"a", REPLY_LINE, ".", "w", "q"}) {
            text(command);
            keys({"Enter"});
        }
    } else {
        FAIL() << "the README names an editor this test cannot type into: " << e.editor;
    }

    ASSERT_TRUE(wait_for("Do you want to send this message? (Y/N)")) << screen();
    keys({"y", "Enter"});
    ASSERT_TRUE(wait_for("(Y/N) y\nEnd of messages>")) << screen();
    keys({"q", "Enter"});
    for (int i = 0; i < 500 && pane("#{pane_dead}") != "1\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The reply's line follows the last quoted line.
    std::string queue = d.read("drive/PCSEND/joe");
    size_t at = queue.find("> The first message's body.");
    ASSERT_NE(at, std::string::npos) << queue;
    at = queue.find('\n', at);
    ASSERT_NE(at, std::string::npos) << queue;
    EXPECT_EQ(queue.substr(at + 1), std::string(REPLY_LINE) + " \n") << queue;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeEditor, testing::ValuesIn(readme_editor_examples()),
                         [](const testing::TestParamInfo<editor_example>& info) {
                             std::string name;
                             for (char c : info.param.editor)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name + (info.param.editpar.empty() ? "" : "_line");
                         });

}  // namespace
