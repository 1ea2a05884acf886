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
#include "support/ci.h"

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

TEST_P(MergeJournal, EachOnce)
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
        // Only the last byte tells the new mail from the copied.
        journal_case{"EmptiedThenNewMailAlikeButItsLastByte", S + P, copy_record(S.size(), P.size()) + COPIED,
                     P.substr(0, P.size() - 1) + "x", S + P + P.substr(0, P.size() - 1) + "x", 4},
        journal_case{"IntoAnEmptyMailbox", P, copy_record(0, P.size()) + COPIED, D, P + D, 3},
        journal_case{"AJournalCutShortBeforeTheCopy", S, "copy 1", P, S + P, 2},
        journal_case{"AMarkCutShort", S + P.substr(0, 9), copy_record(S.size(), P.size()) + "cop", P,
                     S + P, 2}),
    [](const testing::TestParamInfo<journal_case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A merge journal no run of ours could have left (planted, or of another
// user) changes nothing: the saved mailbox, the spool and the journal stay
// byte for byte, one line names the journal, and the run goes on.
struct untrusted_case {
    const char* name;
    std::string saved, journal, spool;
    std::string why;  // what the line says of it
};

void PrintTo(const untrusted_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string THREE = crash::make_message("a", 2) + crash::make_message("b", 3) +
                          crash::make_message("c", 1);
const std::string FOREIGN_WHY = "not a plain file of yours";
const std::string GARBLED_WHY = "not a journal of a merge";
const std::string IMPOSSIBLE_WHY = "names lengths this mailbox and spool cannot have";

std::string untrusted_line(const std::string& why)
{
    return "M:\\PCSAVED\\.joe.mrg: " + why +
           "; nothing changed, new mail left in place: remove it once the mailbox is checked\n";
}

void expect_nothing_changed(const e2e::drive& d, const e2e::run_result& r, const std::string& saved,
                            const std::string& spool, const std::string& why)
{
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, untrusted_line(why));
    EXPECT_TRUE(d.read("drive/PCSAVED/joe") == saved);
    EXPECT_TRUE(d.read("drive/joe") == spool);
    EXPECT_TRUE(d.exists("drive/PCSAVED/.joe.mrg"));
    EXPECT_FALSE(d.exists("drive/joe.lock"));
    // The run went on: its prompt, and all three saved messages to list.
    EXPECT_NE(r.out.find("End of messages>"), std::string::npos) << r.out;
}

class UntrustedMergeJournal : public testing::TestWithParam<untrusted_case> {};

TEST_P(UntrustedMergeJournal, Ignored)
{
    const auto& c = GetParam();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.saved("joe", c.saved);
    d.spool("joe", c.spool);
    d.write("drive/PCSAVED/.joe.mrg", c.journal);
    auto r = d.run("a\nq\n");
    expect_nothing_changed(d, r, c.saved, c.spool, c.why);
    EXPECT_NE(r.out.find("     3  From c@"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("drive/PCSAVED/.joe.mrg"), c.journal);
    // Every later run says the same, until someone removes it.
    auto again = d.run("q\n");
    expect_nothing_changed(d, again, c.saved, c.spool, c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, UntrustedMergeJournal,
    testing::Values(
        untrusted_case{"MoreThanAnEmptySpoolHeld", THREE, "copy 0 1 end\n", "",
                       IMPOSSIBLE_WHY},
        untrusted_case{"MoreThanCopiedMidMessage", THREE, "copy 100 50 end\n", P,
                       IMPOSSIBLE_WHY},
        untrusted_case{"ANegativeLength", THREE, "copy -1 5 end\n", P, GARBLED_WHY},
        untrusted_case{"AnOldLengthBeyondTheFile", THREE, copy_record(THREE.size() + 1, 5), P,
                       IMPOSSIBLE_WHY},
        untrusted_case{"ANumberPastAnyFile", THREE, "copy 99999999999999999999 5 end\n", P,
                       GARBLED_WHY},
        untrusted_case{"BytesThatAreNotTheSpools", THREE, copy_record(10, THREE.size()),
                       std::string(THREE.size(), 'x'), IMPOSSIBLE_WHY},
        untrusted_case{"CopiedButShorterThanItSays", THREE, copy_record(10, THREE.size()) + COPIED,
                       "", IMPOSSIBLE_WHY},
        untrusted_case{"NoSpoolLength", THREE, "copy 0 end\n", P, GARBLED_WHY},
        untrusted_case{"ARecordOfAnotherKind", THREE, "copy 0 5 end\nremove end\n", P,
                       GARBLED_WHY},
        untrusted_case{"ALineWithoutItsEnd", THREE, "copy 0 5\n", P, GARBLED_WHY},
        untrusted_case{"ANumberTooMany", THREE, "copy 0 5 7 end\n", P, GARBLED_WHY},
        untrusted_case{"BytesAfterANumber", THREE, "copy 0 5x end\n", P, GARBLED_WHY},
        untrusted_case{"BytesAfterTrueLengths", THREE,
                       "copy " + std::to_string(THREE.size()) + " " + std::to_string(P.size()) + "x end\n", P,
                       GARBLED_WHY}),
    [](const testing::TestParamInfo<untrusted_case>& info) { return std::string(info.param.name); });

TEST(UntrustedMergeJournal, ALinkIsNotFollowed)
{
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.saved("joe", THREE);
    d.spool("joe", P);
    d.write("elsewhere", copy_record(0, P.size()));
    ASSERT_EQ(symlink(d.path("elsewhere").c_str(), d.path("drive/PCSAVED/.joe.mrg").c_str()), 0);
    auto r = d.run("q\n");
    expect_nothing_changed(d, r, THREE, P, FOREIGN_WHY);
    EXPECT_EQ(d.read("elsewhere"), copy_record(0, P.size()));
}

TEST(UntrustedMergeJournal, AnotherUsersJournalIsNotBelieved)
{
    REQUIRE_ROOT();
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    // What a killed merge of joe's own would leave: believed, it cuts.
    const std::string half = S + P.substr(0, 9);
    d.saved("joe", half);
    d.spool("joe", P);
    d.write("drive/PCSAVED/.joe.mrg", copy_record(S.size(), P.size()));
    ASSERT_EQ(chown(d.path("drive/PCSAVED/.joe.mrg").c_str(), 65534, 65534), 0);
    auto r = d.run("q\n");
    expect_nothing_changed(d, r, half, P, FOREIGN_WHY);
}

// A delivery journal beside the spool that no delivery of ours wrote:
// believed, it would cut the spool back; the merge leaves all as it is.
void expect_delivery_journal_kept(const std::string& journal, bool foreign)
{
    e2e::drive d;
    d.fake_net("joe", "nfs1");
    d.saved("joe", S);
    d.spool("joe", P);
    d.write("drive/.joe.dlv", journal);
    if (foreign) {
        ASSERT_EQ(chown(d.path("drive/.joe.dlv").c_str(), 65534, 65534), 0);
    }
    auto r = d.run("q\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("M:\\.joe.dlv: ") +
                         (foreign ? "not a plain file of the spool's owner" : "not a journal of a delivery") +
                         "; nothing changed: remove it once the mailbox is checked\n");
    EXPECT_TRUE(d.read("drive/PCSAVED/joe") == S);
    EXPECT_TRUE(d.read("drive/joe") == P);
    EXPECT_EQ(d.read("drive/.joe.dlv"), journal);
    EXPECT_FALSE(d.exists("drive/joe.lock"));
}

class UntrustedDeliveryJournal : public testing::TestWithParam<const char*> {};

TEST_P(UntrustedDeliveryJournal, ChangesNothing)
{
    expect_delivery_journal_kept(GetParam(), false);
}

// What a killed delivery of joe's own would leave, but another user's.
TEST(UntrustedDeliveryJournal, AnotherUsersJournalIsNotBelieved)
{
    REQUIRE_ROOT();
    expect_delivery_journal_kept("append 10 end\n", true);
}

std::string delivery_journal_case_name(const testing::TestParamInfo<const char*>& info)
{
    static const char* const names[] = {"WordAfterLength", "BytesInLength", "TwoLengths", "BadSecondRecord"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Planted, UntrustedDeliveryJournal,
                         testing::Values("append 10 x end\n", "append 10x end\n", "append 10 5 end\n",
                                         "append 10 end\nend end\n"),
                         delivery_journal_case_name);

}  // namespace
