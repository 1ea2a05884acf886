// The mail drive's paths, one builder for each kind of file: the reader's
// drive takes backslashes, a host folder slashes, and a path that does not
// fit is no path.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "store/drive_files.h"

namespace {

using builder = bool (*)(char*, size_t, const char*, const char*);

// Each row gives one builder's result for the same name on both drives, so a change of folder,
// leading dot or suffix shows up here. The queue journal lies in PCSAVED although the file it
// belongs to is in PCSEND.
TEST(DriveFiles, EachKindOfFileOnBothDrives)
{
    struct {
        const char* kind;
        builder make;
        const char* name;
        const char* reader;  // on READER_DRIVE
        const char* host;    // on the host folder "/srv/drive/"
    } cases[] = {
        {"spool", spool_file_path, "joe", "M:\\joe", "/srv/drive/joe"},
        {"spool journal", spool_journal_path, "joe", "M:\\.joe.dlv", "/srv/drive/.joe.dlv"},
        {"saved", saved_mailbox_path, "joe", "M:\\PCSAVED\\joe", "/srv/drive/PCSAVED/joe"},
        {"expunge copy", expunge_copy_path, "joe", "M:\\PCSAVED\\joe.tmp",
         "/srv/drive/PCSAVED/joe.tmp"},
        {"merge journal", merge_journal_path, "joe", "M:\\PCSAVED\\.joe.mrg",
         "/srv/drive/PCSAVED/.joe.mrg"},
        {"queue", queue_file_path, "joe", "M:\\PCSEND\\joe", "/srv/drive/PCSEND/joe"},
        {"temporary", temp_file_path, "0abcdef1", "M:\\PCSEND\\0abcdef1",
         "/srv/drive/PCSEND/0abcdef1"},
        {"queue journal", queue_journal_path, "0abcdef1", "M:\\PCSAVED\\.0abcdef1.snd",
         "/srv/drive/PCSAVED/.0abcdef1.snd"},
    };
    for (const auto& c : cases) {
        char out[256];
        ASSERT_TRUE(c.make(out, sizeof out, READER_DRIVE, c.name)) << c.kind;
        EXPECT_STREQ(out, c.reader) << c.kind;
        ASSERT_TRUE(c.make(out, sizeof out, "/srv/drive/", c.name)) << c.kind;
        EXPECT_STREQ(out, c.host) << c.kind;

        // Exactly the room the path takes, then one byte less.
        size_t need = std::string(c.reader).size() + 1;
        // The size counts the terminator: "M:\joe" has six characters, so seven bytes succeed and
        // six must fail.
        ASSERT_TRUE(c.make(out, need, READER_DRIVE, c.name)) << c.kind;
        // Cleared so that the value checked below can only come from the failing call. The buffer
        // still holds the full path from the call before, so finding it empty proves that the
        // failure wiped it.
        errno = 0;
        EXPECT_FALSE(c.make(out, need - 1, READER_DRIVE, c.name)) << c.kind;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.kind;
        EXPECT_STREQ(out, "") << c.kind << ": a cut path could name another file";
    }
}

// The host folder is given with no closing slash, with two, and as the bare root; the result has
// exactly one slash at each join, so "/" gives "/PCSEND/".
TEST(DriveFiles, TheRootAndItsFolders)
{
    using folder_builder = bool (*)(char*, size_t, const char*);
    struct {
        folder_builder make;
        const char* drive;
        const char* path;
    } cases[] = {
        {drive_root_path, READER_DRIVE, "M:\\"},
        {saved_folder_path, READER_DRIVE, "M:\\PCSAVED\\"},
        {send_folder_path, READER_DRIVE, "M:\\PCSEND\\"},
        {drive_root_path, "/srv/drive", "/srv/drive/"},
        {saved_folder_path, "/srv/drive//", "/srv/drive/PCSAVED/"},
        {send_folder_path, "/srv/drive", "/srv/drive/PCSEND/"},
        {send_folder_path, "/", "/PCSEND/"},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_TRUE(c.make(out, sizeof out, c.drive)) << c.path;
        EXPECT_STREQ(out, c.path);
        errno = 0;
        // The path's length without its terminator is one byte too small: "M:\" needs four bytes
        // and is offered three.
        EXPECT_FALSE(c.make(out, std::string(c.path).size(), c.drive)) << c.path;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.path;
    }
}

}  // namespace
