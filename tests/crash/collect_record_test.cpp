// collect when a write of a claim's progress file fails (ENOSPC): before the
// first message the room for the records cannot be taken, and nothing of
// the claim goes; after a message its record cannot be written, and the
// claim stops at once. The next pass then hands that one message on again
// at most.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

std::string login()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

const std::string QUEUE = "To: a@x.org\nSubject: one\n\nfirst \n"
                          "To: b@x.org\nSubject: two\n\nsecond \n"
                          "To: c@x.org\nSubject: three\n\nthird \n";

struct record_case {
    const char* name;
    int progress_write;  // which write of the progress file fails, from 1
    std::string faulted_sent, faulted_err, then_sent;
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

class CollectRecord : public testing::TestWithParam<record_case> {};

TEST_P(CollectRecord, AFailedWriteStops)
{
    const auto& c = GetParam();
    e2e::drive d;
    const std::string user = login();
    const std::string progress = ".sent-0-" + user;
    d.program = MDMAIL_HOST_BIN;
    // A stand-in sendmail that notes each recipient.
    d.script("sendmail", "#!/bin/sh\nfor a; do last=$a; done\ncat >/dev/null\necho \"$last\" >> '" +
                             d.root + "/sent'\n");
    d.env["SENDMAIL"] = d.bin + "/sendmail";
    const std::vector<std::string> args = {"collect", "--drive", d.drive_dir};

    // A clean run, counted only, for where the progress file's writes fall.
    d.write("drive/PCSEND/" + user, QUEUE);
    crash::arm(d, {0, "ENOSPC", "fail", "write"});
    auto r = d.run("", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<long> writes;
    for (const auto& o : crash::read_log(crash::log_path(d)))
        if (o.number > 0 && crash::ends_with(o.path, "/" + progress))
            writes.push_back(o.number);
    ASSERT_GE(writes.size(), static_cast<size_t>(c.progress_write));
    ASSERT_EQ(e2e::slurp(d.path("sent")), "a@x.org\nb@x.org\nc@x.org\n");
    std::remove(d.path("sent").c_str());

    d.write("drive/PCSEND/" + user, QUEUE);
    crash::arm(d, {writes[c.progress_write - 1], "ENOSPC", "fail", "write"});
    r = d.run("", args);
    EXPECT_EQ(r.status, 1);
    const std::string shown = "mdmail-host: " + d.drive_dir + "/PCSEND/" + user;
    std::string err;
    for (size_t at = 0; at < c.faulted_err.size();) {
        size_t nl = c.faulted_err.find('\n', at);
        err += shown + c.faulted_err.substr(at, nl + 1 - at);
        at = nl + 1;
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(d.exists("sent") ? e2e::slurp(d.path("sent")) : "", c.faulted_sent);
    EXPECT_FALSE(d.exists("drive/PCSEND/" + progress));

    crash::disarm(d);
    r = d.run("", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::slurp(d.path("sent")), c.faulted_sent + c.then_sent);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writes, CollectRecord,
    testing::Values(
        record_case{"RoomBeforeFirst", 1, "",
                    ": kept for the next pass: how far it is sent cannot be recorded: No space left on device\n",
                    "a@x.org\nb@x.org\nc@x.org\n"},
        record_case{"AfterTheFirst", 2, "a@x.org\n",
                    ": sent to a@x.org as " + login() + "\n"
                    ": how far it was sent cannot be recorded: No space left on device\n",
                    "a@x.org\nb@x.org\nc@x.org\n"},
        record_case{"AfterTheSecond", 3, "a@x.org\nb@x.org\n",
                    ": sent to a@x.org as " + login() + "\n: sent to b@x.org as " + login() + "\n"
                    ": how far it was sent cannot be recorded: No space left on device\n",
                    "b@x.org\nc@x.org\n"}),
    [](const testing::TestParamInfo<record_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
