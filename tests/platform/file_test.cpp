/*
 * Exercises the dos_file calls on real files: reading in pieces, writing, seeking, syncing,
 * closing and the ways an open can fail. The table-driven suites put known bytes into a scratch
 * file, go through a handle and compare pieces or bytes. Text modes turn CR LF into LF on reading
 * and back on writing, and end at Ctrl-Z when read; binary modes pass bytes through. The piece
 * tests share read_pieces, which collects what a handle delivers until a read returns 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/file.h"
#include "support/ci.h"
#include "support/files.h"
#include "support/path_calls.h"
#include "support/scratch.h"
#include "support/small_disk.h"
#include "support/utf8.h"

namespace {

using test_support::scoped_env;
using test_support::scratch_test;
using test_support::slurp;
using test_support::spit;

using namespace std::string_literals;

// Reads the whole file in pieces of at most limit bytes (of whole
// characters when asked).
std::vector<std::string> read_pieces(dos_file& f, size_t limit, bool whole = false)
{
    std::vector<std::string> pieces;
    // One byte more than the limit, for the NUL that the reader puts behind the piece.
    std::vector<char> buf(limit + 1);
    // Bounds the loop: a reader that never reports the end yields a wrong list of pieces instead
    // of a test that hangs.
    for (int guard = 0; guard < 10000; ++guard) {
        size_t n = whole ? dos_read_text_piece(f, buf.data(), limit) : dos_read_piece(f, buf.data(), limit);
        // A return of 0 does not tell the end of the file from an error, which is why the table
        // tests ask dos_read_failed afterwards.
        if (n == 0)
            break;
        EXPECT_EQ(buf[n], '\0') << "piece not terminated";
        // Built from the length and not from the terminator, so that NUL bytes inside a piece are
        // kept.
        pieces.emplace_back(buf.data(), n);
    }
    return pieces;
}

// One row: the file's raw bytes, the open mode, the largest piece to ask for and the pieces that
// must come back, in order.
struct read_case {
    const char* name;
    std::string bytes;
    const char* mode;
    size_t limit;
    std::vector<std::string> pieces;
};

class ReadPieces : public scratch_test, public testing::WithParamInterface<read_case> {};

TEST_P(ReadPieces, DeliversPieces)
{
    const auto& c = GetParam();
    spit(at("f"), c.bytes);
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), c.mode)) << std::strerror(errno);
    EXPECT_EQ(read_pieces(f, c.limit), c.pieces);
    // The end stays the end.
    char buf[8];
    EXPECT_EQ(dos_read_piece(f, buf, 4), 0u);
    EXPECT_FALSE(dos_read_failed(f));
    EXPECT_TRUE(dos_close(f));
}

// A text piece ends after a line feed, at limit delivered bytes, at Ctrl-Z (octal 032) or at the
// end of the file. With limit 4, "abcdefghij\n" comes as "abcd", "efgh" and "ij\n". Just the one
// CR directly before a line feed is dropped. Rows with NUL bytes use the s suffix, since a plain
// literal would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Text, ReadPieces,
    testing::Values(
        read_case{"CrLfBecomesLf", "a\r\nb\r\n", "r", 10, {"a\n", "b\n"}},
        read_case{"PlainLf", "a\nb\n", "r", 10, {"a\n", "b\n"}},
        read_case{"LoneCrKept", "a\rb\n", "r", 10, {"a\rb\n"}},
        read_case{"OnlyLastCrDropped", "a\r\r\n", "r", 10, {"a\r\n"}},
        read_case{"CrAtEndOfFile", "a\r", "r", 10, {"a\r"}},
        // The CR is the limit-th byte read; its LF takes its place in the piece.
        read_case{"CrLfAtPieceBoundary", "abc\r\nd", "r", 4, {"abc\n", "d"}},
        read_case{"LoneCrAtPieceBoundary", "abc\rd\n", "r", 4, {"abc\r", "d\n"}},
        // Four bytes read for three delivered: the limit counts what is delivered.
        read_case{"LimitCountsDelivered", "ab\r\ncd\r\n", "r", 3, {"ab\n", "cd\n"}},
        read_case{"CtrlZEnds", "a\nb\032c\n", "r", 10, {"a\n", "b"}},
        read_case{"CtrlZFirst", "\032abc\n", "r", 10, {}},
        read_case{"CrBeforeCtrlZ", "a\r\032b", "r", 10, {"a\r"}},
        read_case{"LongLineInPieces", "abcdefghij\n", "r", 4, {"abcd", "efgh", "ij\n"}},
        read_case{"LineOfExactlyLimit", "abc\nd\n", "r", 4, {"abc\n", "d\n"}},
        read_case{"NoFinalLineFeed", "ab\ncd", "r", 10, {"ab\n", "cd"}},
        read_case{"EmptyLines", "\r\n\n\r\n", "r", 10, {"\n", "\n", "\n"}},
        read_case{"NulIsData", "a\0b\r\n"s, "r", 10, {"a\0b\n"s}},
        read_case{"EmptyFile", "", "r", 10, {}}),
    [](const auto& info) { return info.param.name; });

// Binary pieces still end after a line feed or at the limit, but CR, Ctrl-Z and NUL arrive as they
// stand in the file.
INSTANTIATE_TEST_SUITE_P(
    Binary, ReadPieces,
    testing::Values(
        read_case{"CrLfKept", "a\r\nb", "rb", 10, {"a\r\n", "b"}},
        read_case{"CtrlZIsData", "a\032b\n", "rb", 10, {"a\032b\n"}},
        read_case{"NulBytes", "a\0b\n\0\n\0"s, "rb", 10, {"a\0b\n"s, "\0\n"s, "\0"s}},
        read_case{"LongLineInPieces", "abcdefg\n", "rb", 3, {"abc", "def", "g\n"}},
        read_case{"ReadWriteMode", "x\r\n", "r+b", 10, {"x\r\n"}}),
    [](const auto& info) { return info.param.name; });

// Takes the same kind of row as ReadPieces, but reads through dos_read_text_piece, which avoids
// cutting a UTF-8 character in two.
class ReadTextPieces : public scratch_test, public testing::WithParamInterface<read_case> {};

TEST_P(ReadTextPieces, WholeCharacters)
{
    const auto& c = GetParam();
    spit(at("f"), c.bytes);
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), c.mode)) << std::strerror(errno);
    EXPECT_EQ(read_pieces(f, c.limit, true), c.pieces);
    char buf[8];
    EXPECT_EQ(dos_read_text_piece(f, buf, 4), 0u);
    EXPECT_FALSE(dos_read_failed(f));
    EXPECT_TRUE(dos_close(f));
}

// Two bytes in UTF-8, and the one below three; limits count bytes, not characters.
const std::string UE = "\xc3\xbc";
const std::string EURO = "\xe2\x82\xac";

// With limit 4, "abc" plus a two-byte character stops at 3 bytes and the whole character opens the
// next piece. Bytes are held back just when they belong to a complete character: "abc\xe2\x82" at
// the end of the file is cut at 4 as plain bytes would be. A character longer than the limit has
// to be cut, or reading would not advance. Some literals are split because a hex escape would
// otherwise swallow a following letter such as d.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTextPieces,
    testing::Values(
        read_case{"AsciiAsBefore", "abcdefghij\n", "r", 4, {"abcd", "efgh", "ij\n"}},
        read_case{"TwoByteAtTheLimit", "abc" + UE + "d\n", "r", 4, {"abc", UE + "d\n"}},
        read_case{"ThreeByteAtTheLimit", "ab" + EURO + "\n", "r", 4, {"ab", EURO + "\n"}},
        read_case{"CharactersOnly", UE + UE + UE, "r", 3, {UE, UE, UE}},
        // A CR LF after the character is one line feed, held back with it.
        read_case{"CrLfBehindTheCut", "abc" + UE + "\r\n", "r", 4, {"abc", UE + "\n"}},
        read_case{"CtrlZInTheLookAhead", "abc\xc3\x1a"
                                         "d",
                  "r",
                  4,
                  {"abc\xc3"}},
        read_case{"TruncatedAtTheEnd", "abc\xe2\x82", "rb", 4, {"abc\xe2", "\x82"}},
        read_case{"InvalidCutAsBefore", "abc\xc3\xc3\xbc", "rb", 4, {"abc\xc3", UE}},
        read_case{"BinaryKeepsCr", "abc" + UE + "\r\n", "rb", 4, {"abc", UE + "\r\n"}},
        read_case{"CharacterLongerThanTheLimit", EURO + "a", "rb", 2, {"\xe2\x82", "\xac"
                                                                                   "a"}}),
    [](const auto& info) { return info.param.name; });

using TextPieces = scratch_test;

// Every limit from 1 on, on text that mixes characters of every length with
// bytes that are not UTF-8: the pieces are the model's, and nothing is lost.
TEST_F(TextPieces, AtEveryLimitTheyAreTheModelsAndLoseNothing)
{
    std::string line;
    // Each round adds characters of 1, 2, 3 and 4 bytes, then a cut-off three-byte sequence, an
    // encoded surrogate and an overlong form. That is 18 bytes, 216 in all, so even limit 157 has
    // to cut the line.
    for (int i = 0; i < 12; i++)
        line += "a" + UE + EURO + "\xf0\x9f\x98\x80"
                                  "\xe2\x82"
                                  "b\xed\xa0\x80\xc0\xaf";
    const std::string bytes = line + "\r\n" + UE + std::string(100, 'x') + "\n" + line;
    for (const char* mode : {"r", "rb"}) {
        std::string stream = bytes;
        // Text mode delivers CR LF as LF, so the expected stream loses those CRs. For "r", mode[1]
        // is the terminating NUL. The at in the loop is a local position that hides the fixture's
        // at().
        if (mode[1] != 'b')
            for (size_t at; (at = stream.find("\r\n")) != std::string::npos;)
                stream.erase(at, 1);
        // Limits 1 to 3 are smaller than the longest character and force cuts inside it; 119 and
        // 157 hold the whole 103-byte middle line.
        for (size_t limit : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 119u, 157u}) {
            spit(at("f"), bytes);
            dos_file f;
            ASSERT_TRUE(dos_open(f, at("f").c_str(), mode));
            auto got = read_pieces(f, limit, true);
            EXPECT_EQ(got, test_support::text_pieces(stream, limit)) << mode << " limit " << limit;
            std::string joined;
            for (const auto& p : got)
                joined += p;
            // Does not lean on the model: whatever the cuts, the joined pieces must give back each
            // byte once and in order.
            EXPECT_EQ(joined, stream) << mode << " limit " << limit;
            dos_close(f);
        }
    }
}

// A seek forgets what a cut held back.
TEST_F(TextPieces, SeekForgetsTheHeldBackBytes)
{
    spit(at("f"), "abc" + UE + "def");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "rb"));
    char buf[8];
    // The fourth byte is the first half of a character, so 3 bytes are delivered and the character
    // waits for the next read.
    ASSERT_EQ(dos_read_text_piece(f, buf, 4), 3u);
    ASSERT_TRUE(dos_seek(f, 1));
    // From offset 1 there are 7 bytes left, exactly the limit, so one piece is expected. Bytes
    // still held back would turn up in front of it.
    EXPECT_EQ(read_pieces(f, 7, true), std::vector<std::string>{"bc" + UE + "def"});
    dos_close(f);
}

struct write_case {
    const char* name;
    std::string data;
    const char* mode;
    std::string expected;
};

class WriteBytes : public scratch_test, public testing::WithParamInterface<write_case> {};

TEST_P(WriteBytes, WritesExpectedBytes)
{
    const auto& c = GetParam();
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), c.mode)) << std::strerror(errno);
    ASSERT_TRUE(dos_write(f, c.data.data(), c.data.size()));
    ASSERT_TRUE(dos_close(f));
    // Read after the close, because written bytes may sit in the handle's buffer until then.
    EXPECT_EQ(slurp(at("f")), c.expected);
}

// Text mode puts a CR before each line feed without looking at what precedes it, so "a\r\n"
// becomes "a\r\r\n". Reading drops one CR again, which makes the two directions match.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBytes,
    testing::Values(
        write_case{"TextLfBecomesCrLf", "a\nb\n", "w", "a\r\nb\r\n"},
        write_case{"TextEmptyLines", "\n\n", "w", "\r\n\r\n"},
        write_case{"TextNoLineFeed", "abc", "w", "abc"},
        write_case{"TextCrLfGetsAnotherCr", "a\r\n", "w", "a\r\r\n"},
        write_case{"TextNulAndCtrlZ", "a\0\x1a\n"s, "w", "a\0\x1a\r\n"s},
        write_case{"BinaryExact", "a\nb\0\r\n\x1a"s, "wb", "a\nb\0\r\n\x1a"s},
        write_case{"Nothing", "", "w", ""}),
    [](const auto& info) { return info.param.name; });

using DosFile = scratch_test;

TEST_F(DosFile, TextRoundTrip)
{
    const std::string text = "From joe\n\nbody \tline\n\n";
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("q").c_str(), "w"));
    ASSERT_TRUE(dos_puts(f, text.c_str()));
    ASSERT_TRUE(dos_close(f));
    ASSERT_TRUE(dos_open(f, at("q").c_str(), "r"));
    std::string back;
    // A limit of 5 cuts the lines: "From joe\n" arrives as "From " and "joe\n". Joining the pieces
    // must hide that.
    for (const auto& p : read_pieces(f, 5))
        back += p;
    dos_close(f);
    EXPECT_EQ(back, text);
}

TEST_F(DosFile, WriteEmptiesAndAppendAppends)
{
    spit(at("f"), "old contents\n");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "wb"));
    ASSERT_TRUE(dos_puts(f, "new"));
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(at("f")), "new");
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "ab"));
    ASSERT_TRUE(dos_puts(f, "+more"));
    ASSERT_TRUE(dos_close(f));
    EXPECT_EQ(slurp(at("f")), "new+more");
}

TEST_F(DosFile, CreatesWithUmask)
{
    // The umask belongs to the whole process, so it is put back before the first assertion can
    // leave the test.
    mode_t old = ::umask(027);
    dos_file f;
    bool ok = dos_open(f, at("f").c_str(), "w");
    ::umask(old);
    ASSERT_TRUE(ok);
    dos_close(f);
    struct stat st;
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

struct folder_case {
    const char* name;
    const char* mode;
};

class OpenFolder : public scratch_test, public testing::WithParamInterface<folder_case> {};

TEST_P(OpenFolder, FailsAsOnDos)
{
    dos_file f;
    errno = 0;
    // On POSIX a plain open for reading succeeds on a folder, so the read modes need a refusal of
    // their own; the write modes would meet EISDIR anyway.
    EXPECT_FALSE(dos_open(f, dir.c_str(), GetParam().mode));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(dos_is_open(f));
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenFolder,
                         testing::Values(folder_case{"Read", "r"}, folder_case{"ReadBinary", "rb"},
                                         folder_case{"Update", "r+b"},
                                         folder_case{"Write", "w"},
                                         folder_case{"Append", "a+b"}),
                         [](const auto& info) { return info.param.name; });

// A plain open of a FIFO for reading waits for a writer. None exists here, so such an open would
// hang the test.
TEST_F(DosFile, FifoRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    dos_file f;
    EXPECT_FALSE(dos_open(f, at("fifo").c_str(), "r"));
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(dos_is_open(f));
}

TEST_F(DosFile, MissingFileAndBadMode)
{
    dos_file f;
    EXPECT_FALSE(dos_open(f, at("none").c_str(), "r"));
    EXPECT_EQ(errno, ENOENT);
    // A mode that is not understood is told apart from a missing file by EINVAL, and the check
    // below shows that it creates nothing.
    EXPECT_FALSE(dos_open(f, at("none").c_str(), "x"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(dos_open(f, at("none").c_str(), "rw"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(test_support::exists(at("none")));
    // Closing a closed file is harmless.
    EXPECT_TRUE(dos_close(f));
    EXPECT_TRUE(dos_close(f));
}

TEST_F(DosFile, UnmappedMailDriveIsAMissingFile)
{
    scoped_env env("MAIL_DRIVE", nullptr);
    dos_file f;
    EXPECT_FALSE(dos_open(f, "M:\\PCSAVED\\joe", "rb"));
    // The errno of the failed path translation comes through dos_open unchanged, so callers handle
    // an unset drive like a missing file.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DosFile, OpensOnTheMailDrive)
{
    scoped_env env("MAIL_DRIVE", dir.c_str());
    ASSERT_EQ(::mkdir(at("PCSAVED").c_str(), 0755), 0);
    spit(at("PCSAVED/joe"), "From x\n");
    dos_file f;
    // Covers translation and open together: the lower-case drive letter and the backslashes lead
    // to PCSAVED/joe in the scratch folder.
    ASSERT_TRUE(dos_open(f, "m:\\PCSAVED\\joe", "rb"));
    EXPECT_EQ(read_pieces(f, 100), std::vector<std::string>{"From x\n"});
    dos_close(f);
}

TEST_F(DosFile, NoFollowRefusesSymlink)
{
    spit(at("victim"), "keep me\n");
    ASSERT_EQ(::symlink(at("victim").c_str(), at("link").c_str()), 0);
    dos_file f;
    errno = 0;
    // Mode "w" empties what it opens, so following the link would destroy the victim; its contents
    // are compared below.
    EXPECT_FALSE(dos_open(f, at("link").c_str(), "w", OPEN_NOFOLLOW));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(dos_open(f, at("link").c_str(), "r", OPEN_NOFOLLOW));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(slurp(at("victim")), "keep me\n");
    // A plain file is opened as usual, and without the flag a link is followed.
    ASSERT_TRUE(dos_open(f, at("victim").c_str(), "r", OPEN_NOFOLLOW));
    dos_close(f);
    ASSERT_TRUE(dos_open(f, at("link").c_str(), "r"));
    dos_close(f);
}

TEST_F(DosFile, TellAfterLoneCrAndSeekBack)
{
    spit(at("f"), "a\rb\032c");
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "r"));
    char buf[8];
    // To decide whether the CR is part of a CR LF, the reader has to look at the b behind it. The
    // position must still be 2, not 3.
    ASSERT_EQ(dos_read_piece(f, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "a\r");
    // The byte looked at after the CR is still to be read.
    EXPECT_EQ(dos_tell(f), 2);
    ASSERT_EQ(dos_read_piece(f, buf, 7), 1u);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(dos_read_piece(f, buf, 7), 0u);
    // A seek goes back before the Ctrl-Z: reading works again.
    ASSERT_TRUE(dos_seek(f, 0));
    ASSERT_EQ(dos_read_piece(f, buf, 7), 3u);
    ASSERT_TRUE(dos_seek_end(f));
    // All 5 bytes count: seeking to the end goes to the end of the file, past the Ctrl-Z where
    // text reading stops.
    EXPECT_EQ(dos_tell(f), 5);
    dos_close(f);
}

TEST_F(DosFile, OffsetsPastFourGigabytes)
{
    // 5368709127, which does not fit in 32 bits; cut to 32 bits it would be 1073741831, and the
    // offset checks would show it.
    const int64_t far = (int64_t{5} << 30) + 7;
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("big").c_str(), "w+b"));
    // Grows the file through its descriptor without writing data, so it takes hardly any disk
    // space where sparse files are supported.
    REQUIRE_OR_SKIP(::ftruncate(dos_fd(f), far) == 0, "no sparse file of 5 GiB here");
    ASSERT_TRUE(dos_seek_end(f));
    EXPECT_EQ(dos_tell(f), far);
    ASSERT_TRUE(dos_puts(f, "From x\n"));
    ASSERT_TRUE(dos_seek(f, far));
    char buf[16];
    ASSERT_EQ(dos_read_piece(f, buf, 15), 7u);
    EXPECT_STREQ(buf, "From x\n");
    EXPECT_EQ(dos_tell(f), far + 7);
    dos_close(f);
}

TEST_F(DosFile, SyncAndFailuresOnAFullDisk)
{
    test_support::small_disk disk(at("full"), "64k");
    REQUIRE_SMALL_DISK(disk);
    const std::string& mnt = disk.at;
    dos_file f;
    ASSERT_TRUE(dos_open(f, (mnt + "/f").c_str(), "wb"));
    std::string block(8192, 'x');
    bool ok = true;
    // 32 blocks of 8192 bytes are 256 KiB, four times the size of the disk. The loop stops at the
    // first failing write.
    for (int i = 0; i < 32 && ok; ++i)
        ok = dos_write(f, block.data(), block.size());
    // Writes may succeed while the bytes are merely buffered; then the sync has to report the full
    // disk.
    if (ok)
        ok = dos_sync(f);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, ENOSPC);
    dos_close(f);
}

TEST_F(DosFile, SyncSucceedsOnAFile)
{
    dos_file f;
    ASSERT_TRUE(dos_open(f, at("f").c_str(), "w"));
    ASSERT_TRUE(dos_puts(f, "x\n"));
    EXPECT_TRUE(dos_sync(f));
    // Compared while the handle is still open: after a sync the bytes, with their CR, are visible
    // to other readers.
    EXPECT_EQ(slurp(at("f")), "x\r\n");
    EXPECT_TRUE(dos_close(f));
}

// A caller closes on its error path and then reports the error it met.
TEST_F(DosFile, CloseKeepsErrnoWhenItSucceeds)
{
    spit(at("f"), "x\n");
    for (const char* mode : {"rb", "r+b", "ab", "w"}) {
        dos_file f;
        ASSERT_TRUE(dos_open(f, at("f").c_str(), mode)) << mode;
        // Bytes still buffered are written by the close.
        if (std::string(mode) != "rb") {
            ASSERT_TRUE(dos_puts(f, "y\n")) << mode;
        }
        // Stands for the caller's earlier error. The close may do real work, such as writing the
        // buffered line, and still has to leave this value alone.
        errno = ENOSPC;
        EXPECT_TRUE(dos_close(f)) << mode;
        EXPECT_EQ(errno, ENOSPC) << mode;
    }
    // A handle that was never opened keeps to the same rule: close succeeds and errno stays.
    dos_file never;
    errno = EMLINK;
    EXPECT_TRUE(dos_close(never));
    EXPECT_EQ(errno, EMLINK);
}

}  // namespace
