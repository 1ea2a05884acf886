// collect when a read of the claim fails while a message is read: the
// message is kept for the next pass, and the line names the read's own
// error, not one left by the scratch copy's calls after it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

std::string login()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

TEST(FailedCollectRead, TheKeptLineNamesTheReadsError)
{
    const std::string user = login();
    const std::string queued = "To: r0@x.org\nFrom: joe\nSubject: m0\n\nBody of message 0\n";
    e2e::drive d;
    d.fake_net(user, "nfs1");
    d.write("drive/PCSEND/" + user, queued);
    d.write("cwd/sendmail", "#!/bin/sh\ncat >> '" + d.path("out") + "'\n");
    chmod(d.path("cwd/sendmail").c_str(), 0755);
    d.env["SENDMAIL"] = d.path("cwd/sendmail");
    d.program = MDMAIL_HOST_BIN;

    // A clean run, to find the claim's last read: the one at its end, which
    // comes once the message's lines are all in.
    crash::fault_plan count;
    count.kinds = "read";
    crash::arm(d, count);
    auto clean = d.run("", {"collect", "--drive", d.drive_dir});
    ASSERT_EQ(clean.status, 0) << clean.err;
    long last = 0;
    for (const auto& o : crash::read_log(crash::log_path(d)))
        if (o.number > 0 && o.path.find("/PCSEND/.sending-") != std::string::npos)
            last = o.number;
    ASSERT_GT(last, 0) << "no read of the claim was counted";
    ASSERT_NE(d.read("out").find("Body of message 0\n"), std::string::npos);

    d.write("drive/PCSEND/" + user, queued);
    std::remove(d.path("out").c_str());
    crash::fault_plan fail = count;
    fail.at = last;
    crash::arm(d, fail);
    // A zone with no file: loading it, as the Date line is made after the
    // failed read, sets errno anew.
    d.env["TZ"] = "Nowhere/Missing";
    auto r = d.run("", {"collect", "--drive", d.drive_dir});
    crash::disarm(d);
    EXPECT_EQ(r.status, 1) << r.err;  // incomplete: something was kept
    EXPECT_EQ(r.err, "mdmail-host: " + d.path("drive/PCSEND/" + user) +
                         ": kept for the next pass, to r0@x.org: the file cannot be read: " +
                         crash::error_text("EIO") + "\n");
    EXPECT_FALSE(d.exists("out")) << "a message read in part was handed on";

    // Kept, it goes whole on the next pass.
    d.env.erase("TZ");
    auto again = d.run("", {"collect", "--drive", d.drive_dir});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(d.read("out").find("Body of message 0\n"), std::string::npos);
}

}  // namespace
