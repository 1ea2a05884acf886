/*
 * Builds a small folder tree, maps it as drive M: through MAIL_DRIVE and compares the DOS-style
 * listing with the exact text expected. Tests reach the listing directly through dir_listing or as
 * a DIR command through run_command; both ways go through catch_errors, which returns the result
 * code, the listing and the error text together. Much of the file guards the format for a reader
 * that takes 79 bytes at a time: a piece that begins without a blank counts as an entry, and its
 * first two words decide what it is.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/command.h"
#include "platform/scratch.h"

namespace {

using platform_test::exists;
using platform_test::read_file;
using platform_test::scoped_env;
using platform_test::write_file;

// 04-03-21 05:06 in UTC.
constexpr time_t STAMP = 1614834360;

struct listing {
    // Result of the call: 0 for a listing, 1 for any of the failures tested here.
    int rc;
    std::string out;
    std::string err;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The line feed that ends the text adds no empty line, and an empty text gives no lines at
    // all.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The entry lines: neither empty nor beginning with a blank.
std::vector<std::string> entries(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) {
        if (!line.empty() && line[0] != ' ')
            found.push_back(line);
    }
    return found;
}

// Without a blank, find gives npos and substr returns the whole line.
std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

class DirTest : public platform_test::scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        // A folder below the scratch folder, so that the cap and stderr files made beside it never
        // appear in a listing.
        drive = at("drive");
        ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
        mail_drive_ = std::make_unique<scoped_env>("MAIL_DRIVE", drive.c_str());
        // Entry times are printed as local time, so the zone is fixed; tzset makes the C library
        // take up the new value.
        tz_ = std::make_unique<scoped_env>("TZ", "UTC0");
        tzset();
    }
    void TearDown() override
    {
        tz_.reset();
        // Must follow the reset, or the C library would go on using UTC0.
        tzset();
        mail_drive_.reset();
        scratch_test::TearDown();
    }
    void file(const std::string& rel, const std::string& bytes) { write_file(drive + "/" + rel, bytes); }
    // A failed ASSERT leaves only this helper; the test is marked as failed but runs on.
    void folder(const std::string& rel) { ASSERT_EQ(mkdir((drive + "/" + rel).c_str(), 0755), 0); }
    // Every entry of the drive, the drive itself included, gets STAMP.
    void stamp()
    {
        // Access and modification time. Call stamp after the last file or folder is made, because
        // adding an entry changes the modification time of its folder. The walk does not enter
        // linked folders, so a link to its own parent cannot make it loop, and a link is stamped
        // itself rather than through its target.
        const struct timespec times[2] = {{STAMP, 0}, {STAMP, 0}};
        utimensat(AT_FDCWD, drive.c_str(), times, 0);
        for (const auto& e : std::filesystem::recursive_directory_iterator(drive))
            utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    listing list(const std::string& dos_folder) { return list_to(dos_folder, at("cap")); }
    // Runs f with the error output caught; out is then read from output.
    template <typename F>
    listing catch_errors(F f, const std::string& output)
    {
        // Earlier error text must leave before descriptor 2 is pointed at the file, or it would be
        // counted as output of f.
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        int err = open(at("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, STDERR_FILENO);
        close(err);
        int rc = f();
        dup2(saved, STDERR_FILENO);
        close(saved);
        // The files are read only after descriptor 2 is back in place, so an error met while
        // reading them shows in the test's own output.
        return {rc, output.empty() ? "" : read_file(output), read_file(at("stderr"))};
    }
    listing list_to(const std::string& dos_folder, const std::string& output)
    {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Reading /dev/full gives null bytes without end, so it is never read back.
        listing r = catch_errors([&] { return dir_listing(dos_folder.c_str(), out); },
                                 output == "/dev/full" ? "" : output);
        close(out);
        return r;
    }
    listing command(const std::string& line)
    {
        // The line itself must redirect to the cap file, since that is where the listing is read
        // from.
        return catch_errors([&] { return run_command(line.c_str()); }, at("cap"));
    }

    std::string drive;
    std::unique_ptr<scoped_env> mail_drive_, tz_;
};

// The listing of the drive's root, whole: no "." or "..", folders and
// hidden files, and the totals.
TEST_F(DirTest, RootListing)
{
    file("joe", "hello");
    file("notes.txt", "twelve bytes");
    file(".hidden", "abc");
    folder("PCSAVED");
    folder("PCSEND");
    stamp();
    listing r = list("M:\\");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // The date is day first: STAMP is 4 March 2021. Names are in byte order, not folders first;
    // the capitals merely sort before small letters. The totals leave out the hidden file: 5 and
    // 12 bytes make 17, without its 3.
    EXPECT_EQ(r.out,
              " Volume in drive M has no label\n"
              " Directory of M:\\\n"
              "\n"
              "PCSAVED  <DIR>         04-03-21  05:06\n"
              "PCSEND   <DIR>         04-03-21  05:06\n"
              "joe                  5 04-03-21  05:06\n"
              "notes    txt        12 04-03-21  05:06\n"
              "        2 file(s)        17 bytes\n"
              "        2 dir(s)\n");
    // The drive letter alone is its root.
    EXPECT_EQ(list("M:").out, r.out);
}

TEST_F(DirTest, SubfolderBeginsWithItselfAndItsParent)
{
    folder("PCSAVED");
    file("PCSAVED/joe", "x");
    stamp();
    listing r = list("M:\\PCSAVED");
    EXPECT_EQ(r.rc, 0);
    // The two folders in the total are the "." and ".." lines, which the root does not have.
    EXPECT_EQ(r.out,
              " Volume in drive M has no label\n"
              " Directory of M:\\PCSAVED\n"
              "\n"
              ".        <DIR>         04-03-21  05:06\n"
              "..       <DIR>         04-03-21  05:06\n"
              "joe                  1 04-03-21  05:06\n"
              "        1 file(s)         1 bytes\n"
              "        2 dir(s)\n");
}

// --- One entry line ------------------------------------------------------

enum entry_kind { FILE_ENTRY, FOLDER_ENTRY, LINK_ENTRY };

struct entry_case {
    const char* name;
    const char* entry;
    entry_kind kind;
    const char* content;  // file bytes, or a link's target
    const char* line;     // nullptr: not listed
};
// GoogleTest finds this by its argument type and shows the case name in messages instead of the
// raw bytes of the struct.
void PrintTo(const entry_case& c, std::ostream* os) { *os << c.name; }

class EntryLine : public DirTest, public testing::WithParamInterface<entry_case> {};

TEST_P(EntryLine, IsWrittenDosStyle)
{
    const auto& c = GetParam();
    folder("d");
    // The target of the LinkToFile case, whose line shows the 5 bytes of this file and not the
    // size of the link.
    file("joe", "hello");
    const std::string path = drive + "/d/" + c.entry;
    switch (c.kind) {
    case FILE_ENTRY: write_file(path, c.content); break;
    case FOLDER_ENTRY: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case LINK_ENTRY: ASSERT_EQ(symlink(c.content, path.c_str()), 0); break;
    }
    // Comes after the switch, so that the new entry and the folder it changed both carry the
    // expected time.
    stamp();
    listing r = list("M:\\d");
    EXPECT_EQ(r.rc, 0);
    std::vector<std::string> expected = {".        <DIR>         04-03-21  05:06",
                                         "..       <DIR>         04-03-21  05:06"};
    if (c.line)
        expected.push_back(c.line);
    EXPECT_EQ(entries(r.out), expected);
}

// The reader takes an entry from the first 79 bytes of its line alone.
const std::string BASE_79_FILE = std::string(79, 'b') + ".x";
// A name is padded to 8 bytes, followed by a blank, the extension padded to 3 and the size
// right-aligned in 10; longer parts push the rest along. The cases keep only pointers into these
// strings, so the strings must live as long as the tests.
const std::string BASE_79_LINE = std::string(79, 'b') + " x           1 04-03-21  05:06";
const std::string BASE_80_FILE = std::string(80, 'b') + ".x";

// A folder name stays whole only if it has no blank and "<DIR>" still ends within 79 bytes: 73
// bytes of name, a blank and 5 more make exactly 79, and at 74 the name is shortened. Shortening
// drops blanks, keeps at most 6 bytes and adds ~1, so "Old mail" becomes Oldmai~1 and a name of
// blanks only ~1. Files are never shortened, because the reader would then ask for a name that
// does not exist; they are left out instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryLine,
    testing::Values(
        entry_case{"NoExtension", "joe", FILE_ENTRY, "hello", "joe                  5 04-03-21  05:06"},
        entry_case{"Extension", "Alpha.TXT", FILE_ENTRY, "twelve bytes", "Alpha    TXT        12 04-03-21  05:06"},
        entry_case{"SplitAtTheLastDot", "a.b.c", FILE_ENTRY, "abc", "a.b      c           3 04-03-21  05:06"},
        entry_case{"LongExtension", "report.html", FILE_ENTRY, "", "report   html         0 04-03-21  05:06"},
        entry_case{"LongName", "verylongname.x", FILE_ENTRY, "1234567",
                   "verylongname x           7 04-03-21  05:06"},
        entry_case{"NameOfEight", "eightchr", FILE_ENTRY, "1", "eightchr             1 04-03-21  05:06"},
        entry_case{"TrailingDotIsNoExtension", "trail.", FILE_ENTRY, "1", "trail.               1 04-03-21  05:06"},
        entry_case{"Folder", "sub", FOLDER_ENTRY, "", "sub      <DIR>         04-03-21  05:06"},
        // A folder keeps its whole name, so it never reads as a file entry.
        entry_case{"FolderWithDot", "mail.d", FOLDER_ENTRY, "", "mail.d   <DIR>         04-03-21  05:06"},
        entry_case{"LinkToFile", "link", LINK_ENTRY, "../joe", "link                 5 04-03-21  05:06"},
        entry_case{"LinkToFolder", "up", LINK_ENTRY, "..", "up       <DIR>         04-03-21  05:06"},
        entry_case{"Hidden", ".profile", FILE_ENTRY, "x", nullptr},
        entry_case{"HiddenFolder", ".cache", FOLDER_ENTRY, "", nullptr},
        // A line feed in a name would make a second entry line.
        entry_case{"LineFeedInName", "a\nb", FILE_ENTRY, "x", nullptr},
        entry_case{"TabInName", "a\tb", FILE_ENTRY, "x", nullptr},
        entry_case{"DeleteInName", "a\x7f" "b", FILE_ENTRY, "x", nullptr},
        // A backslash would turn the name into a path on M:.
        entry_case{"BackslashInName", "\\..\\.bashrc.x", FILE_ENTRY, "x", nullptr},
        entry_case{"BackslashInFolderName", "a\\b", FOLDER_ENTRY, "", nullptr},
        // Whatever a folder is called, "<DIR>" is its second word.
        entry_case{"FolderWithBlanks", "Old mail", FOLDER_ENTRY, "", "Oldmai~1 <DIR>         04-03-21  05:06"},
        entry_case{"FolderWithLeadingBlank", " x y", FOLDER_ENTRY, "", "xy~1     <DIR>         04-03-21  05:06"},
        entry_case{"FolderOfOnlyBlanks", "   ", FOLDER_ENTRY, "", "~1       <DIR>         04-03-21  05:06"},
        entry_case{"FolderOf73KeepsItsName", "x" "123456789012345678901234567890123456789012345678901234567890123456789012",
                   FOLDER_ENTRY, "",
                   "x123456789012345678901234567890123456789012345678901234567890123456789012 <DIR>"
                   "         04-03-21  05:06"},
        entry_case{"FolderOf74", "x" "1234567890123456789012345678901234567890123456789012345678901234567890123",
                   FOLDER_ENTRY, "", "x12345~1 <DIR>         04-03-21  05:06"},
        // A file's name with a blank would be taken by its first word, one
        // longer than the first piece cut: either names another file.
        entry_case{"BlankInName", "a b", FILE_ENTRY, "x", nullptr},
        entry_case{"BackslashPathInName", "PCSAVED\\joe", FILE_ENTRY, "x", nullptr},
        entry_case{"FileNameFillsTheFirstPiece", BASE_79_FILE.c_str(), FILE_ENTRY, "1",
                   BASE_79_LINE.c_str()},
        entry_case{"FileNameLongerThanThePiece", BASE_80_FILE.c_str(), FILE_ENTRY, "1", nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(DirTest, SortsByNameBytesKeepingCase)
{
    folder("d");
    for (const char* name : {"b", "B", "a", "_x", "ab", "A.z", "a0"})
        file(std::string("d/") + name, "x");
    listing r = list("M:\\d");
    std::vector<std::string> words;
    for (const auto& line : entries(r.out))
        words.push_back(first_word(line));
    // Byte order puts capitals before the underscore and that before small letters. The second
    // word A stands for A.z, whose extension is a word of its own.
    EXPECT_EQ(words, (std::vector<std::string>{".", "..", "A", "B", "_x", "a", "a0", "ab", "b"}));
}

// More entries than one pass over the folder keeps: each exactly once, in
// order.
TEST_F(DirTest, ListsALargeFolderWholeAndInOrder)
{
    folder("big");
    std::vector<std::string> names;
    for (int i = 0; i < 700; ++i) {
        // 7919 shares no factor with 1000, so the 700 numbers all differ, and they come out of
        // order: 0, 919, 838 and so on.
        std::string name = "m" + std::to_string((i * 7919) % 1000);
        names.push_back(name);
        file("big/" + name, "");
    }
    std::sort(names.begin(), names.end());
    // Added after the sort, as the listing puts these two first whatever else is there.
    names.insert(names.begin(), {".", ".."});
    listing r = list("M:\\big");
    EXPECT_EQ(r.rc, 0);
    std::vector<std::string> words;
    for (const auto& line : entries(r.out))
        words.push_back(first_word(line));
    EXPECT_EQ(words, names);
    EXPECT_NE(r.out.find("      700 file(s)         0 bytes\n"), std::string::npos);
}

// Folders of any name: the first 79 bytes of each line, split at blanks,
// give "<DIR>" as the second word.
TEST_F(DirTest, NoFolderPassesForAFile)
{
    // Blanks early and late, and lengths on from 74, the first that no longer fits beside "<DIR>".
    std::vector<std::string> names = {"Old mail", "a b c d e f g h", std::string(74, 'l'),
                                      std::string(80, 'm'), std::string(255, 'n'),
                                      std::string(70, 'o') + " x", "tab.x y"};
    for (const auto& name : names)
        folder(name);
    listing r = list("M:\\");
    // The root has no "." and ".." lines, so the counts must match exactly; a folder left out
    // would otherwise go unnoticed.
    ASSERT_EQ(entries(r.out).size(), names.size());
    for (const auto& line : entries(r.out)) {
        std::istringstream words(line.substr(0, 79));
        std::string name, second;
        words >> name >> second;
        EXPECT_EQ(second, "<DIR>") << line;
    }
}

// The listing is read back in pieces of 79 bytes: the rest of a long entry
// line must come as a piece that begins with a blank, never as an entry.
TEST_F(DirTest, LongEntryLinesContinueWithABlank)
{
    // With 55 bytes of name, offset 79 falls on the second of the two blanks before the time. With
    // the 52 below, the usual columns would put the time at offsets 77 to 81 and the cut inside
    // it, so that line must be laid out differently to pass.
    const std::string long_name(55, 'n');
    folder(long_name);
    file(long_name + ".txt", "hello");
    file(std::string(52, 'f'), "hello");
    listing r = list("M:\\");
    ASSERT_EQ(entries(r.out).size(), 3u);
    for (const auto& line : entries(r.out)) {
        // The line feed counts as a byte: after exactly 79 characters it would become a piece of
        // its own, without the blank.
        std::string with_feed = line + "\n";
        for (size_t at = 79; at < with_feed.size(); at += 79)
            EXPECT_EQ(with_feed[at], ' ') << line;
        std::istringstream words(with_feed.substr(0, 79));
        std::string name, second;
        words >> name >> second;
        EXPECT_TRUE(name == long_name || name == std::string(52, 'f')) << line;
        if (line.find("<DIR>") != std::string::npos) {
            EXPECT_EQ(second, "<DIR>");
        }
    }
}

// --- Errors --------------------------------------------------------------

struct error_case {
    const char* name;
    const char* folder;
    // False runs the case with a null MAIL_DRIVE, so that M: leads nowhere.
    bool drive_mapped;
    const char* err;
};
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class DirError : public DirTest, public testing::WithParamInterface<error_case> {};

TEST_P(DirError, GoesToTheErrorOutputOnly)
{
    const auto& c = GetParam();
    file("joe", "hello");
    scoped_env unmapped("MAIL_DRIVE", c.drive_mapped ? drive.c_str() : nullptr);
    listing r = list(c.folder);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, c.err);
    // Not even the heading may be written before the folder is known to be good.
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirError,
    testing::Values(error_case{"MissingFolder", "M:\\nosuch", true, "File not found\n"},
                    error_case{"MissingParent", "M:\\nosuch\\deeper", true, "File not found\n"},
                    error_case{"FileNotFolder", "M:\\joe", true, "File not found\n"},
                    error_case{"DriveUnmapped", "M:\\", false, "Invalid drive specification\n"},
                    error_case{"OtherDrive", "C:\\", true, "Invalid drive specification\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DirTest, FailedWriteIsReported)
{
    file("joe", "hello");
    // Every write to /dev/full fails with ENOSPC, whose message must follow the DIR: prefix.
    listing r = list_to("M:\\", "/dev/full");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "DIR: No space left on device\n");
}

// --- DIR through the command interpreter ---------------------------------

TEST_F(DirTest, CommandCapturesTheListing)
{
    file("joe", "hello");
    folder("PCSAVED");
    stamp();
    // Copied before the loop, because the commands write to the same cap file that this listing
    // used.
    const std::string direct = list("M:\\").out;
    // The command word is taken in any of these spellings, with blanks before it and with none
    // before the redirection.
    for (const char* line : {"DIR M:\\ > ", "dir m:\\ > ", "  Dir   M:\\>"}) {
        listing r = command(line + at("cap"));
        EXPECT_EQ(r.rc, 0) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.out, direct) << line;
    }
}

TEST_F(DirTest, CommandErrorLeavesTheCaptureEmpty)
{
    // Old content that must be gone afterwards: the redirection empties the file even though the
    // command fails.
    write_file(at("cap"), "an older capture\n");
    listing r = command("DIR M:\\nosuch > " + at("cap"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "File not found\n");
    EXPECT_TRUE(exists(at("cap")));
    EXPECT_EQ(r.out, "");

    // Lasts to the end of the test, so the next command meets an unmapped drive.
    scoped_env unmapped("MAIL_DRIVE", nullptr);
    r = command("DIR M:\\ > " + at("cap"));
    EXPECT_EQ(r.err, "Invalid drive specification\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
