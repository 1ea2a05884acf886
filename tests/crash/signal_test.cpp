// A run ended by a signal while the editor is open: the queue file is put
// back under its name at once (SIGHUP, SIGTERM), or by the next run
// (SIGKILL), losing nothing and never taking a file a live run still holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

const std::string EARLIER = "To: someone@else.org\nFrom: joe\nSubject: Earlier\n\nQueued before \n";
const std::string OTHER = "To: carol@z.org\nFrom: joe\nSubject: Meanwhile\n\nQueued meanwhile \n";
const std::string NEW_MESSAGE = "To: bob@y.org\nFrom: joe\nSubject: Lunch\n\nHi Bob \n";
const std::string KEYBOARD = "s\nBob <bob@y.org>\nLunch\ny\nq\n";

class EditorSignal : public testing::Test {
protected:
    void SetUp() override
    {
        d.fake_net("joe", "nfs1");
        d.saved("joe", crash::make_message("old", 2));
        d.write("drive/PCSEND/joe", EARLIER);
        d.env["EDITOR"] = "fed";
        d.env["EDITPAR"] = "+%d";
    }

    void TearDown() override
    {
        // An editor left running by a test is ended with its group.
        std::string pid = e2e::slurp(d.path("editor.pid"));
        if (!pid.empty())
            kill(std::stoi(pid), SIGKILL);
    }

    // An editor that writes the message, says it runs, and then waits for
    // the file "go" (or 30 s). ignore: the signals it does not die of.
    void editor(const std::string& ignore = "")
    {
        std::string root = d.root;
        d.script("fed", std::string("#!/bin/sh\n") +
                            "printf 'Hi Bob\\n' > msgtmp\n" +
                            "trap 'echo HUP > " + root + "/editor-got; exit 1' HUP\n" +
                            "trap 'echo TERM > " + root + "/editor-got; exit 1' TERM\n" +
                            (ignore.empty() ? std::string() : "trap '' " + ignore + "\n") +
                            "echo $$ > " + root + "/editor.pid.new\n" +
                            "mv " + root + "/editor.pid.new " + root + "/editor.pid\n" +
                            "i=0\n" +
                            "while [ ! -e " + root + "/go ] && [ $i -lt 300 ]; do\n" +
                            "  sleep 0.1 & wait $!\n" +
                            "  i=$((i+1))\n" +
                            "done\n");
    }

    // Starts the run and waits until the editor runs; the run's pid.
    int start_editing()
    {
        int pid = d.start(KEYBOARD);
        for (int i = 0; i < 2000 && !d.exists("editor.pid"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(d.exists("editor.pid")) << "the editor never ran";
        return pid;
    }

    // Waits up to seconds for pid to end; its wait status, or -1.
    int wait_end(int pid, double seconds)
    {
        double until = crash::now() + seconds;
        int ws = 0;
        while (crash::now() < until) {
            if (waitpid(pid, &ws, WNOHANG) == pid)
                return ws;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        return -1;
    }

    std::map<std::string, std::string> send_folder() { return crash::snapshot(d.drive_dir + "/PCSEND"); }

    e2e::drive d;
};

struct signal_case {
    const char* name;
    int sig;
    const char* ignored;  // what the editor does not die of
};

void PrintTo(const signal_case& c, std::ostream* os)
{
    *os << "SIG" << c.name << (c.ignored[0] ? " ignored by the editor" : "");
}

class EditorEnded : public EditorSignal, public testing::WithParamInterface<signal_case> {};

TEST_P(EditorEnded, QueueBackAtOnce)
{
    const auto& c = GetParam();
    editor(c.ignored);
    int pid = start_editing();
    kill(pid, c.sig);
    int ws = wait_end(pid, 5);
    ASSERT_NE(ws, -1) << "the run did not end within 5 s of the signal";
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << "wait status " << ws;
    EXPECT_EQ(send_folder(), (std::map<std::string, std::string>{{"joe", EARLIER}}));
    // The signal was passed on to the editor.
    for (int i = 0; i < 200 && c.ignored[0] == '\0' && !d.exists("editor-got"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.ignored[0] == '\0') {
        EXPECT_EQ(e2e::slurp(d.path("editor-got")), std::string(c.name) + "\n");
    }
    // The user's text stays for another try.
    EXPECT_EQ(d.read("cwd/msgtmp"), "Hi Bob\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, EditorEnded,
                         testing::Values(signal_case{"HUP", SIGHUP, ""},
                                         signal_case{"TERM", SIGTERM, ""},
                                         signal_case{"HUP", SIGHUP, "HUP TERM"},
                                         signal_case{"TERM", SIGTERM, "HUP TERM"}),
                         [](const testing::TestParamInfo<signal_case>& info) {
                             return std::string(info.param.name) +
                                    (info.param.ignored[0] ? "IgnoredByTheEditor" : "");
                         });

TEST_F(EditorSignal, KilledWhileEditingTheNextRunHandsTheQueueBack)
{
    editor();
    int pid = start_editing();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(send_folder().size(), 1u);
    ASSERT_EQ(send_folder().count("joe"), 0u) << "the queue was under its temporary name";
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(send_folder(), (std::map<std::string, std::string>{{"joe", EARLIER}}));
}

TEST_F(EditorSignal, KilledWhileEditingAQueueThatAppearedMeanwhileGetsBoth)
{
    editor();
    int pid = start_editing();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Another run queued a message meanwhile.
    d.write("drive/PCSEND/joe", OTHER);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(send_folder(), (std::map<std::string, std::string>{{"joe", OTHER + EARLIER}}));
}

TEST_F(EditorSignal, AQueueHeldByALiveRunIsLeftAlone)
{
    editor();
    int pid = start_editing();
    auto held = send_folder();
    ASSERT_EQ(held.size(), 1u);
    // Another run on the same drive while the first one edits, from a
    // folder and keyboard of its own.
    e2e::drive other;
    other.fake_net("joe", "nfs1");
    other.env["MAIL_DRIVE"] = d.drive_dir;
    auto r = other.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(send_folder(), held);
    d.write("go", "");
    int ws = wait_end(pid, 30);
    ASSERT_TRUE(ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << e2e::slurp(d.path("stderr"));
    EXPECT_EQ(send_folder(), (std::map<std::string, std::string>{{"joe", EARLIER + NEW_MESSAGE}}));
}

}  // namespace
