// What a killed expunge leaves beside the saved mailbox (its half-made
// copy) goes at the next run, unless a live run may still be making it or
// it may be all that is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

const std::string BOX = crash::make_message("m1", 2) + crash::make_message("m2", 1);
const std::string HALF = crash::make_message("m1", 2).substr(0, 40);

class ExpungeLeftover : public testing::Test {
protected:
    void SetUp() override { d.fake_net("joe", "nfs1"); }
    e2e::drive d;
};

TEST_F(ExpungeLeftover, RemovedByTheNextRun)
{
    d.saved("joe", BOX);
    d.write("drive/PCSAVED/joe.tmp", HALF);
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(d.exists("drive/PCSAVED/joe.tmp"));
    EXPECT_EQ(d.read("drive/PCSAVED/joe"), BOX);
}

// A second process holds the lock because fcntl locks belong to a process and vanish when it
// closes any descriptor of the file.
TEST_F(ExpungeLeftover, KeptWhileAnotherRunHoldsTheMailbox)
{
    d.saved("joe", BOX);
    d.write("drive/PCSAVED/joe.tmp", HALF);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        // With its own copy of this end open, the holder would never see end of file on release.
        close(release[1]);
        int fd = open(d.path("drive/PCSAVED/joe").c_str(), O_RDWR);
        struct flock fl;
        // Zeroed l_start and l_len lock the whole file, since a length of 0 reaches to its end.
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0 || write(ready[1], "L", 1) != 1)
            _exit(2);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    // If the holder fails and exits, the read below now returns 0 instead of blocking.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto r = d.run("q\n");
    // Closing this end wakes the holder, so it must come before waitpid, which would otherwise
    // wait forever.
    close(release[1]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read("drive/PCSAVED/joe.tmp"), HALF);
}

// The empty spool brings no mail to make a new mailbox from, so the half-made copy is the sole
// remnant and must stay.
TEST_F(ExpungeLeftover, KeptWithoutTheMailbox)
{
    d.write("drive/PCSAVED/joe.tmp", HALF);
    d.spool("joe", "");
    d.run("q\n");
    EXPECT_EQ(d.read("drive/PCSAVED/joe.tmp"), HALF);
}

}  // namespace
