// One whole run, start to end: the road most runs take.
#include <gtest/gtest.h>

#include "e2e/harness.h"

// Runs one spooled message through merge, listing, display and quit, then checks the exact screen
// and what is left on disk.
TEST(Smoke, NewMailIsMergedListedShownAndKept)
{
    e2e::drive d;
    d.fake_net("joe", "example.org");
    const std::string message =
        "From ann@example.org Mon Jan  1 10:00:00 2024\n"
        "From: ann@example.org\n"
        "Subject: hello\n"
        "\n"
        "body\n";
    d.spool("joe", message);
    // The 1 answers the "Read message number 1>" prompt and the q answers "End of messages>", so
    // both prompts appear in the expected output.
    auto r = d.run("1\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "\033[2J"
              "\nWelcome! \033[1mjoe@example.org\033[0m - Looking in your mailbox.\n"
              "     1  From ann@example.org Mon Jan  1 10:00:00 2024\n"
              "\a\nYou have 1 new messages!\n"
              "\033[31;1m\n\nType Help or a question mark ('?') for help!\n\n\033[37;0m"
              "\033[33;1mRead message number 1>\033[37;0m"
              "\033[2J\033[H" +
                  message + "\033[33;1mEnd of messages>\033[37;0m");
    // The mail must move, not be copied: the saved mailbox holds it byte for byte and the spool
    // reads empty.
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), message);
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_FALSE(d.exists("cwd/msgtmp"));
    EXPECT_FALSE(d.exists("cwd/nfs.tmp"));
    EXPECT_FALSE(d.exists("tmp/slask"));
}
