#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bulk.h"
#include "platform/locks.h"
#include "store/listing.h"
#include "store/merge.h"
#include "support/child.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;

namespace {

// The index a run keeps from scan to scan, as the driver does: one for the
// whole program.
mailbox_index listing;

using namespace test_support;

// Runs only in forked children, so a failure leaves by _exit(2): the child must not return into
// gtest or run the parent's exit handlers. F_SETLKW blocks until the lock is granted.
void take_write_lock(int fd)
{
    struct flock fl;
    // Zeroed l_start and l_len mean the whole file, including bytes appended after the lock is
    // taken.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLKW, &fl) != 0)
        _exit(2);
}

// Mail with everything a copy could get wrong: '%', CR LF, Ctrl-Z, NUL and
// a line longer than any piece.
std::string awkward_mail()
{
    // The NUL is joined on as a one-character string because a literal passed to std::string's
    // constructor would end at it. The last line has no line feed, so an added one would show.
    return std::string("From a@b Mon\r\nSubject: 100% %s %n\r\n\r\nctrl-z \x1a here\nnul ") +
           std::string(1, '\0') + " there\n" + std::string(5000, 'L') + "\nFrom c@d Tue\nlast";
}

// A mail drive M: with its saved folder.
class Merge : public testing::Test {
protected:
    // Makes the saved folder but no mailbox in it, so a test can start with none. The mapping sits
    // in an optional because the folder's path is taken only here.
    void SetUp() override
    {
        root = scratch.dir;
        fs::create_directories(root + "/PCSAVED");
        mail_drive.emplace("MAIL_DRIVE", root);
    }
    std::string spool() const { return root + "/joe"; }
    std::string saved() const { return root + "/PCSAVED/joe"; }
    // Nothing but the spool and the saved folder: no lock left behind.
    std::vector<std::string> drive_root() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            names.push_back(e.path().filename().string());
        // A directory iterator gives names in no fixed order, and the tests compare the whole
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::scratch_folder scratch{"merge"};
    std::optional<test_support::scoped_env> mail_drive;
    std::string root;
};

struct merge_case {
    const char* name;
    // No value means that the file does not exist, which is not the same as an empty mailbox.
    std::optional<std::string> saved;
    std::string spool;
};

class MergeCases : public Merge, public testing::WithParamInterface<merge_case> {};

TEST_P(MergeCases, AppendsAndEmpties)
{
    const auto& c = GetParam();
    if (c.saved)
        spit(saved(), *c.saved);
    spit(spool(), c.spool);
    ino_t spool_inode = inode_of(spool());
    std::string before = c.saved.value_or("");

    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(r.status, MERGE_DONE);
    EXPECT_EQ(r.new_from, static_cast<mail_offset>(before.size()));
    EXPECT_EQ(slurp(saved()), before + c.spool);
    EXPECT_EQ(inode_of(spool()), spool_inode);
    EXPECT_EQ(slurp(spool()), "");
    EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED", "joe"}));
}

// No spool to read: nothing said, nothing made, the saved mailbox as it was.
TEST_F(Merge, NoSpoolSaysNothingAndChangesNothing)
{
    spit(saved(), "From a Mon\nold\n");
    for (const char* name : {"joe", ""}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        merge_result r = merge_new_mail(name, listing);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r.status, MERGE_NO_SPOOL);
        EXPECT_EQ(r.new_from, -1);
        EXPECT_EQ(slurp(saved()), "From a Mon\nold\n");
        EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED"}));
    }
}

// Where the kernel cannot copy between the two files (another file system,
// no support), the buffer copy gives the same bytes.
TEST_P(MergeCases, SameByTheBufferCopy)
{
    const auto& c = GetParam();
    for (int refuse : {EXDEV, EOPNOTSUPP}) {
        SCOPED_TRACE(refuse);
        std::error_code ec;
        fs::remove(saved(), ec);
        if (c.saved)
            spit(saved(), *c.saved);
        spit(spool(), c.spool);
        refuse_range_copy(refuse);
        mail_offset got = merge_new_mail("joe", listing).new_from;
        refuse_range_copy(0);
        EXPECT_EQ(got, static_cast<mail_offset>(c.saved.value_or("").size()));
        EXPECT_EQ(slurp(saved()), c.saved.value_or("") + c.spool);
        EXPECT_EQ(slurp(spool()), "");
    }
}

// The new part is indexed on the way: the listing that follows reads
// nothing again.
TEST_P(MergeCases, LeavesTheNewPartsIndex)
{
    const auto& c = GetParam();
    if (c.saved)
        spit(saved(), *c.saved);
    spit(spool(), c.spool);
    mail_offset start = merge_new_mail("joe", listing).new_from;
    const mailbox_index& index = listing;
    EXPECT_TRUE(index.valid);
    EXPECT_EQ(index.start, start);
    int separators = 0;
    for (size_t at = 0; (at = c.spool.find("From ", at)) != std::string::npos; at++)
        if (at == 0 || c.spool[at - 1] == '\n') {
            EXPECT_EQ(index.offsets[separators], start + static_cast<mail_offset>(at));
            separators++;
        }
    EXPECT_EQ(index.count, separators);
}

// Each of the six cases runs through all three MergeCases tests. The case name becomes part of the
// test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeCases,
    testing::Values(
        merge_case{"ByteForByte", "From old@b\nold\n", awkward_mail()},
        merge_case{"SavedWithoutFinalLineFeed", "From old@b\nno line feed", "From a@b\nx\n"},
        merge_case{"NoSavedMailboxYet", std::nullopt, awkward_mail()},
        merge_case{"EmptySpool", "From old@b\nold\n", ""},
        merge_case{"EmptySpoolNoSavedMailbox", std::nullopt, ""},
        // Larger than one copy block, and not a multiple of it.
        merge_case{"ManyBlocks", "From old@b\n", std::string(3 * 1024 * 1024 + 17, 'x')}),
    [](const auto& info) { return info.param.name; });

struct no_spool_case {
    const char* name;
    const char* mailbox;
    bool spool_is_folder;
};

class NoSpool : public Merge, public testing::WithParamInterface<no_spool_case> {};

TEST_P(NoSpool, NoNewMailAndNoSavedMailboxCreated)
{
    const auto& c = GetParam();
    if (c.spool_is_folder)
        fs::create_directories(spool());
    EXPECT_EQ(merge_new_mail(c.mailbox, listing).new_from, -1);
    EXPECT_FALSE(fs::exists(saved()));
    EXPECT_FALSE(fs::exists(spool() + ".lock"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSpool,
                         testing::Values(no_spool_case{"Missing", "joe", false},
                                         no_spool_case{"EmptyName", "", false},
                                         no_spool_case{"FolderInItsPlace", "joe", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Merge, DriveNotMappedIsNoNewMail)
{
    spit(spool(), "From a@b\n");
    test_support::scoped_env unmapped("MAIL_DRIVE", nullptr);
    EXPECT_EQ(merge_new_mail("joe", listing).new_from, -1);
    EXPECT_EQ(slurp(spool()), "From a@b\n");
}

TEST_F(Merge, SavedMailboxAFolderChangesNothing)
{
    spit(spool(), awkward_mail());
    fs::create_directories(saved());
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "M:\\PCSAVED\\joe: Is a directory\n");
    EXPECT_EQ(r.status, MERGE_FAILED);
    EXPECT_EQ(r.err, EISDIR);
    EXPECT_EQ(slurp(spool()), awkward_mail());
    EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED", "joe"}));
}

TEST_F(Merge, WaitsForADeliveryUnderWay)
{
    spit(spool(), "From first@b\n1\n");
    spit(saved(), "From old@b\n");
    // A delivery agent: dotlock, fcntl lock, a pause, one more message.
    pid_t pid = fork();
    if (pid == 0) {
        int lock = open((spool() + ".lock").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        int fd = open(spool().c_str(), O_WRONLY | O_APPEND);
        if (lock < 0 || fd < 0)
            _exit(2);
        take_write_lock(fd);
        usleep(500 * 1000);
        const char more[] = "From second@b\n2\n";
        if (write(fd, more, sizeof more - 1) != sizeof more - 1 || fsync(fd) != 0)
            _exit(2);
        close(fd);
        unlink((spool() + ".lock").c_str());
        _exit(0);
    }
    for (int waited = 0; !fs::exists(spool() + ".lock"); waited++) {
        if (waited == 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "the delivery agent took no dotlock within 10 s";
        }
        usleep(1000);
    }
    EXPECT_EQ(merge_new_mail("joe", listing).new_from, 11);
    EXPECT_EQ(wait_child_within(pid, 30, "the delivery agent"), 0);
    EXPECT_EQ(slurp(saved()), "From old@b\nFrom first@b\n1\nFrom second@b\n2\n");
    EXPECT_EQ(slurp(spool()), "");
}

struct busy_case {
    const char* name;
    bool saved_busy;  // else the spool
    const char* notice;
};

class LockNeverFree : public Merge, public testing::WithParamInterface<busy_case> {};

// A child that holds a write lock on path until it is killed, or its parent
// ends; gone with the test, however the test ends.
struct lock_holder {
    pid_t pid = -1;
    explicit lock_holder(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(path.c_str(), O_RDWR);
            if (fd < 0)
                _exit(2);
            take_write_lock(fd);
            (void)!write(ready[1], "L", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        // Bounded: a holder that never gets its lock fails the test.
        pollfd p{ready[0], POLLIN, 0};
        char ch;
        if (poll(&p, 1, 10 * 1000) != 1 || read(ready[0], &ch, 1) != 1)
            ADD_FAILURE() << "the lock holder had no lock on " << path << " within 10 s";
        close(ready[0]);
    }
    ~lock_holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;
};

// Waits the full bound: a holder that never lets go. The merge runs in a
// child of its own, so that a merge which ends the run or never returns
// fails the test, said, well before its time runs out.
TEST_P(LockNeverFree, NoMergeAndNothingChanged)
{
    const auto& c = GetParam();
    spit(spool(), "From a@b\nx\n");
    spit(saved(), "From old@b\n");
    lock_holder holder(c.saved_busy ? saved() : spool());

    test_support::scratch_folder out{"merge-said"};
    std::string said = out.at("err");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(2);
        _exit(merge_new_mail("joe", listing).status == MERGE_LATER ? 0 : 1);
    }
    int status = wait_child_within(pid, LOCK_WAIT_SECONDS + 30, "the merge waiting for a lock");
    std::string err = slurp(said);

    EXPECT_EQ(status, 0) << "the merge ended otherwise than with no new mail: " << err;
    EXPECT_EQ(err, c.notice);
    EXPECT_EQ(slurp(spool()), "From a@b\nx\n");
    EXPECT_EQ(slurp(saved()), "From old@b\n");
    EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED", "joe"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockNeverFree,
    testing::Values(
        busy_case{"Spool", false,
                  "M:\\joe: cannot be locked, new mail left for the next run: "
                  "Resource temporarily unavailable\n"},
        busy_case{"SavedMailbox", true,
                  "M:\\PCSAVED\\joe: cannot be locked, new mail left for the next run: "
                  "Resource temporarily unavailable\n"}),
    [](const auto& info) { return info.param.name; });

// Links in the way: the spool or the saved mailbox is never opened through
// a symbolic link nor as a file with a second name, and a spool that is the
// saved mailbox is never copied into itself. One line, nothing changed.
struct drive_paths {
    // Handed to the plant functions, which are plain lambdas in a table and cannot call the
    // fixture's spool() and saved().
    std::string root, spool, saved, other;
};

struct refusal_case {
    const char* name;
    std::function<void(const drive_paths&)> plant;
    const char* err;  // the whole error output
    merge_status status;
    bool root_only = false;
};

class MergeRefuses : public Merge, public testing::WithParamInterface<refusal_case> {};

TEST_P(MergeRefuses, OneLineAndNothingChanged)
{
    const auto& c = GetParam();
    if (c.root_only)
        REQUIRE_ROOT();
    drive_paths p{root, spool(), saved(), root + "-other"};
    spit(p.other, "precious\n");
    spit(saved(), "From old@b\nold\n");
    c.plant(p);
    auto snapshot = [&] {
        return std::vector<std::string>{slurp(p.other), slurp(saved()), slurp(spool())};
    };
    auto before = snapshot();
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.new_from, -1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(spool() + ".lock"));
    fs::remove(p.other);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRefuses,
    testing::Values(
        refusal_case{"SpoolSymlink",
                     [](const drive_paths& p) { fs::create_symlink(p.other, p.spool); },
                     "M:\\joe: Too many levels of symbolic links\n", MERGE_REFUSED},
        refusal_case{"SpoolHardLink",
                     [](const drive_paths& p) { fs::create_hard_link(p.other, p.spool); },
                     "M:\\joe: Too many links\n", MERGE_REFUSED},
        refusal_case{"SpoolHardLinkedToSaved",
                     [](const drive_paths& p) { fs::create_hard_link(p.saved, p.spool); },
                     "M:\\joe: Too many links\n", MERGE_REFUSED},
        refusal_case{"SpoolSymlinkToSaved",
                     [](const drive_paths& p) { fs::create_symlink(p.saved, p.spool); },
                     "M:\\joe: Too many levels of symbolic links\n", MERGE_REFUSED},
        refusal_case{"SavedFolderIsTheRoot",
                     [](const drive_paths& p) {
                         fs::rename(p.saved, p.spool);
                         fs::remove(p.root + "/PCSAVED");
                         fs::create_directory_symlink(p.root, p.root + "/PCSAVED");
                     },
                     "M:\\joe: is the saved mailbox M:\\PCSAVED\\joe; new mail left in place\n",
                     MERGE_REFUSED},
        refusal_case{"SavedSymlink",
                     [](const drive_paths& p) {
                         spit(p.spool, "From new@b\nnew\n");
                         fs::remove(p.saved);
                         fs::create_symlink(p.other, p.saved);
                     },
                     "M:\\PCSAVED\\joe: Too many levels of symbolic links\n", MERGE_FAILED},
        refusal_case{"SavedHardLink",
                     [](const drive_paths& p) {
                         spit(p.spool, "From new@b\nnew\n");
                         fs::remove(p.saved);
                         fs::create_hard_link(p.other, p.saved);
                     },
                     "M:\\PCSAVED\\joe: Too many links\n", MERGE_FAILED},
        // The spool's owner is the user whose mail it holds, as the host's
        // deliver asks too.
        refusal_case{"SpoolOfAnotherUser",
                     [](const drive_paths& p) {
                         spit(p.spool, "From new@b\nnew\n");
                         ASSERT_EQ(chown(p.spool.c_str(), 65534, 65534), 0);
                     },
                     "M:\\joe: Operation not permitted\n", MERGE_REFUSED, true}),
    [](const auto& info) { return info.param.name; });

// A new saved mailbox is private; an existing one keeps its mode.
TEST_F(Merge, ModeOfTheSavedMailbox)
{
    // Under this mask a file created with 0666 would come out as 0644, so 0600 must come from the
    // mode the merge asks for.
    mode_t old_mask = umask(022);
    spit(spool(), "From a@b\nx\n");
    merge_new_mail("joe", listing);
    struct stat st;
    ASSERT_EQ(stat(saved().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // 0640 differs from the mode of a new mailbox, so a merge that set the mode again would be
    // noticed.
    ASSERT_EQ(chmod(saved().c_str(), 0640), 0);
    spit(spool(), "From c@d\ny\n");
    merge_new_mail("joe", listing);
    ASSERT_EQ(stat(saved().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(saved()), "From a@b\nx\nFrom c@d\ny\n");
    umask(old_mask);
}

// A journal that cannot be believed: one line naming it, and nothing
// changed on the drive, the journal kept for someone to look at.
struct journal_case {
    const char* name;
    const char* journal;  // in the drive's root
    std::string bytes;
    const char* said;
};

class MergeJournal : public Merge, public testing::WithParamInterface<journal_case> {};

TEST_P(MergeJournal, OneLineAndNothingChanged)
{
    const auto& c = GetParam();
    spit(saved(), "From old@b\nold\n");
    spit(spool(), "From new@b\nnew\n");
    spit(root + "/" + c.journal, c.bytes);
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(r.status, MERGE_JOURNAL);
    EXPECT_EQ(r.new_from, -1);
    EXPECT_EQ(slurp(saved()), "From old@b\nold\n");
    EXPECT_EQ(slurp(spool()), "From new@b\nnew\n");
    EXPECT_EQ(slurp(root + "/" + c.journal), c.bytes);
    EXPECT_FALSE(fs::exists(spool() + ".lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeJournal,
    testing::Values(
        journal_case{"MergeGarbled", "PCSAVED/.joe.mrg", "copy 3 x end\n",
                     "M:\\PCSAVED\\.joe.mrg: not a journal of a merge; nothing changed, new mail "
                     "left in place: remove it once the mailbox is checked\n"},
        // More copied than the spool ever held.
        journal_case{"MergeImpossible", "PCSAVED/.joe.mrg", "copy 0 3 end\ncopied end\n",
                     "M:\\PCSAVED\\.joe.mrg: names lengths this mailbox and spool cannot have; "
                     "nothing changed, new mail left in place: remove it once the mailbox is "
                     "checked\n"},
        journal_case{"DeliveryGarbled", ".joe.dlv", "append x end\n",
                     "M:\\.joe.dlv: not a journal of a delivery; nothing changed: remove it once "
                     "the mailbox is checked\n"}),
    [](const auto& info) { return info.param.name; });

// The saved folder on a small tmpfs: the spool's mail does not fit.
class MergeFullDisk : public Merge {
protected:
    void SetUp() override
    {
        Merge::SetUp();
        REQUIRE_SMALL_DISK(small);
    }
    // The next run, with room again: the mail comes over once, whole.
    void expect_next_run_merges(const std::string& old_mail, const std::string& new_mail)
    {
        fs::remove(filler());
        std::error_code ec;
        fs::remove(root + "/PCSAVED/filler", ec);
        merge_result again = merge_new_mail("joe", listing);
        EXPECT_EQ(again.status, MERGE_DONE);
        EXPECT_EQ(again.new_from, static_cast<mail_offset>(old_mail.size()));
        EXPECT_TRUE(slurp(saved()) == old_mail + new_mail);
        EXPECT_EQ(slurp(spool()), "");
        EXPECT_FALSE(fs::exists(root + "/PCSAVED/.joe.mrg"));
    }
    std::string filler() const { return root + "/PCSAVED/filler"; }
    // Fills the disk to its last byte.
    void fill()
    {
        int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, "f", 1) > 0) {
        }
        close(fd);
    }
    // Unmounted before the scratch folder goes.
    test_support::small_disk small{scratch.at("PCSAVED"), "256k"};
};

std::string big_mail()
{
    std::string s;
    for (int i = 0; s.size() < 400 * 1024; i++)
        s += "From m" + std::to_string(i) + "@b\nline of a message that does not fit\n\n";
    return s;
}

// The copy fills the disk: the saved mailbox is cut back to its length
// before, the spool keeps every byte, no journal stays.
TEST_F(MergeFullDisk, CopyThatDoesNotFitIsTakenBack)
{
    const std::string old_mail = "From old@b\nold\n";
    spit(saved(), old_mail);
    spit(spool(), big_mail());
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "M:\\PCSAVED\\joe: No space left on device\n");
    EXPECT_EQ(r.status, MERGE_FAILED);
    EXPECT_EQ(r.err, ENOSPC);
    EXPECT_STREQ(r.path, "M:\\PCSAVED\\joe");
    EXPECT_FALSE(r.spool_emptied);
    EXPECT_EQ(r.new_from, -1);
    EXPECT_EQ(slurp(saved()), old_mail);
    EXPECT_TRUE(slurp(spool()) == big_mail());
    EXPECT_FALSE(fs::exists(root + "/PCSAVED/.joe.mrg"));
    EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED", "joe"}));

    // Made by the merge: cut back to nothing, not removed.
    fs::remove(saved());
    testing::internal::CaptureStderr();
    r = merge_new_mail("joe", listing);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, MERGE_FAILED);
    EXPECT_EQ(slurp(saved()), "");
    EXPECT_TRUE(slurp(spool()) == big_mail());
}

// No room for the journal: nothing is copied, and the next run, with room,
// merges the mail once.
TEST_F(MergeFullDisk, NoRoomForTheJournalCopiesNothing)
{
    const std::string old_mail = "From old@b\nold\n";
    const std::string new_mail = "From new@b\nnew\n";
    spit(saved(), old_mail);
    spit(spool(), new_mail);
    fill();
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "M:\\PCSAVED\\.joe.mrg: No space left on device\n");
    EXPECT_EQ(r.status, MERGE_FAILED);
    EXPECT_EQ(r.err, ENOSPC);
    EXPECT_STREQ(r.path, "M:\\PCSAVED\\.joe.mrg");
    EXPECT_EQ(slurp(saved()), old_mail);
    EXPECT_EQ(slurp(spool()), new_mail);
    EXPECT_EQ(drive_root(), (std::vector<std::string>{"PCSAVED", "joe"}));
    expect_next_run_merges(old_mail, new_mail);
}

// No room for a new saved mailbox's first byte: the spool stays whole.
TEST_F(MergeFullDisk, NoRoomForTheFirstByteKeepsTheSpool)
{
    const std::string new_mail = "From new@b\nnew\n";
    spit(spool(), new_mail);
    // The journal fits; the copy's first block does not.
    int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(ftruncate(fd, lseek(fd, 0, SEEK_END) - 4096), 0);
    close(fd);
    testing::internal::CaptureStderr();
    merge_result r = merge_new_mail("joe", listing);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, MERGE_FAILED) << said;
    EXPECT_EQ(r.err, ENOSPC) << said;
    EXPECT_STREQ(r.path, "M:\\PCSAVED\\joe") << said;
    EXPECT_EQ(slurp(spool()), new_mail);
    EXPECT_EQ(slurp(saved()), "");
    expect_next_run_merges("", new_mail);
}

}  // namespace
