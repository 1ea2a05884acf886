// The next run after a merge killed at each of its steps, set up from the
// journal that step leaves beside the saved mailbox: the copy is completed
// or taken back, whatever the spool received meanwhile, so that every
// message ends up in the saved mailbox exactly once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

#include "crash/crash_support.h"
#include "e2e/harness.h"

namespace {

const std::string S = crash::make_message("saved1", 2) + crash::make_message("saved2", 1);
const std::string P = crash::make_message("spool1", 3) + crash::make_message("spool2", 2);
// Delivered after the kill: more bytes than P, or exactly as many.
const std::string D = crash::make_message("later1", 6);
const std::string D_AS_LONG = [] {
    std::string d = crash::make_message("later2", 1);
    d.resize(P.size() - 1, 'x');
    return d + "\n";
}();

std::string copy_record(size_t before, size_t spool)
{
    return "copy " + std::to_string(before) + " " + std::to_string(spool) + " end\n";
}
const std::string COPIED = "copied end\n";

struct journal_case {
    const char* name;
    std::string saved, journal, spool;
    std::string merged;  // the saved mailbox after the next run
    int listed;          // new messages that run lists
};

void PrintTo(const journal_case& c, std::ostream* os)
{
    *os << c.name;
}

class MergeJournal : public testing::TestWithParam<journal_case> {};

TEST_P(MergeJournal, NextRunLeavesEveryMessageOnce)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.saved("joe", c.saved);
    d.spool("joe", c.spool);
    d.write("drive/PCSAVED/.joe.mrg", c.journal);
    // The killed run's dotlock, with its pid long gone.
    char host[64] = {0};
    gethostname(host, sizeof host - 1);
    d.write("drive/joe.lock", "999999999 " + std::string(host) + " mdmail\n");
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string merged = d.read("drive/PCSAVED/joe");
    EXPECT_TRUE(merged == c.merged) << merged.size() << " bytes, not " << c.merged.size() << ": "
                                    << crash::exactly_once(crash::split_messages(c.merged), merged);
    EXPECT_EQ(d.read("drive/joe"), "");
    EXPECT_FALSE(d.exists("drive/PCSAVED/.joe.mrg"));
    EXPECT_FALSE(d.exists("drive/joe.lock"));
    EXPECT_NE(r.out.find("You have " + std::to_string(c.listed) + " new messages!"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MergeJournal,
    testing::Values(
        journal_case{"KilledDuringTheCopy", S + P.substr(0, P.size() / 2), copy_record(S.size(), P.size()),
                     P, S + P, 2},
        journal_case{"KilledDuringTheCopyThenMoreMail", S + P.substr(0, 7),
                     copy_record(S.size(), P.size()), P + D, S + P + D, 3},
        journal_case{"KilledBeforeTheMark", S + P, copy_record(S.size(), P.size()), P, S + P, 2},
        journal_case{"KilledBeforeTheSpoolWasEmptied", S + P,
                     copy_record(S.size(), P.size()) + COPIED, P + D, S + P + D, 3},
        journal_case{"KilledAfterTheSpoolWasEmptied", S + P, copy_record(S.size(), P.size()) + COPIED,
                     "", S + P, 2},
        journal_case{"EmptiedThenMoreNewMailThanWasCopied", S + P,
                     copy_record(S.size(), P.size()) + COPIED, D, S + P + D, 3},
        journal_case{"EmptiedThenAsMuchNewMail", S + P, copy_record(S.size(), P.size()) + COPIED,
                     D_AS_LONG, S + P + D_AS_LONG, 3},
        journal_case{"IntoAnEmptyMailbox", P, copy_record(0, P.size()) + COPIED, D, P + D, 3},
        journal_case{"AJournalCutShortBeforeTheCopy", S, "copy 1", P, S + P, 2},
        journal_case{"AMarkCutShort", S + P.substr(0, 9), copy_record(S.size(), P.size()) + "cop", P,
                     S + P, 2}),
    [](const testing::TestParamInfo<journal_case>& info) { return std::string(info.param.name); });

}  // namespace
