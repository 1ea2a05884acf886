/*
 * Feeds nfs_server_for mount tables written as text, one mount to a line (source, mount point,
 * type, options), and checks its verdict and the server name it writes. One test body runs over a
 * table of rows, so a new situation needs only a new row. Each row carries its own table, so the
 * mounts of the machine running the tests play no part. A separate test covers an output buffer
 * that is too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "net_name.h"

namespace {

// The server is compared only when nfs is true, so rows that expect false leave it empty.
struct mount_case {
    const char* name;
    const char* mounts;
    const char* path;
    bool nfs;
    const char* server;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// mount_case. Without it a failing case would be shown as the raw bytes of its pointers.
void PrintTo(const mount_case& c, std::ostream* os) { *os << c.name; }

class NfsServer : public testing::TestWithParam<mount_case> {};

TEST_P(NfsServer, FromMount)
{
    const auto& c = GetParam();
    char out[256];
    // With no zero byte in the buffer beforehand, the terminator that ends the compared name must
    // have been written by the call.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(nfs_server_for(c.mounts, c.path, out, sizeof out), c.nfs);
    if (c.nfs) {
        EXPECT_STREQ(out, c.server);
    }
}

// Local mounts only: "/home/joe" is covered by "/" alone, which is ext4, so the answer is false.
constexpr const char* BASE =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw,nosuid 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n";

// In DeeperNfsWins both "/mnt" and "/mnt/mail" cover "/mnt/mail/joe", while "/mnt/mail/other" does
// not; the longer of the two gives srv2. In RelativePath not even "/" covers "mail/joe". The
// doubled backslash in the escape rows puts a real backslash and three octal digits into the
// table.
INSTANTIATE_TEST_SUITE_P(
    Mounts, NfsServer,
    testing::Values(
        mount_case{"Nfs",
                   "/dev/sda1 / ext4 rw 0 0\n"
                   "mailhost:/var/mail /mnt/mail nfs rw,vers=3 0 0\n",
                   "/mnt/mail/joe", true, "mailhost"},
        mount_case{"Nfs4",
                   "/dev/sda1 / ext4 rw 0 0\n"
                   "fs1.example.org:/ /home nfs4 rw,vers=4.2 0 0\n",
                   "/home/joe/mail", true, "fs1.example.org"},
        mount_case{"PathIsMountPoint", "srv:/exp /mnt/mail nfs rw 0 0\n", "/mnt/mail", true, "srv"},
        mount_case{"LocalDisk", BASE, "/home/joe", false, ""},
        // The mount that holds the path is the longest one covering it.
        mount_case{"DeeperLocalMountWins",
                   "srv:/exp /mnt nfs rw 0 0\n"
                   "tmpfs /mnt/mail tmpfs rw 0 0\n",
                   "/mnt/mail/joe", false, ""},
        mount_case{"DeeperNfsWins",
                   "srv1:/a /mnt nfs rw 0 0\n"
                   "srv2:/b /mnt/mail nfs rw 0 0\n"
                   "srv3:/c /mnt/mail/other nfs rw 0 0\n",
                   "/mnt/mail/joe", true, "srv2"},
        mount_case{"OrderOfLinesDoesNotMatter",
                   "srv2:/b /mnt/mail nfs rw 0 0\n"
                   "srv1:/a /mnt nfs rw 0 0\n",
                   "/mnt/mail/joe", true, "srv2"},
        // A mount point covers whole path components only.
        mount_case{"PrefixOfComponentIsNoMatch",
                   "/dev/sda1 / ext4 rw 0 0\n"
                   "srv:/exp /mnt/mail nfs rw 0 0\n",
                   "/mnt/mailbox/joe", false, ""},
        mount_case{"RootNfs", "root-srv:/ / nfs rw 0 0\n", "/any/where", true, "root-srv"},
        // Mounted on top of another at the same point: the later one holds it.
        mount_case{"LaterMountOnTop",
                   "old:/x /mnt/mail nfs rw 0 0\n"
                   "tmpfs /mnt/mail tmpfs rw 0 0\n",
                   "/mnt/mail/joe", false, ""},
        mount_case{"LaterNfsOnTop",
                   "tmpfs /mnt/mail tmpfs rw 0 0\n"
                   "new:/x /mnt/mail nfs4 rw 0 0\n",
                   "/mnt/mail/joe", true, "new"},
        mount_case{"EscapedBlankInMountPoint",
                   "srv:/exp /mnt/my\\040mail nfs rw 0 0\n",
                   "/mnt/my mail/joe", true, "srv"},
        mount_case{"EscapedNotTakenLiterally",
                   "srv:/exp /mnt/my\\040mail nfs rw 0 0\n",
                   "/mnt/my\\040mail/joe", false, ""},
        // A point with an escaped NUL byte covers nothing; the bytes after the
        // path's end (here a NUL at the point's length) are never compared.
        mount_case{"EscapedNulInMountPointCoversNothing",
                   "srv:/exp /mnt/mail nfs rw 0 0\n"
                   "tmpfs /mnt/mail\\000x tmpfs rw 0 0\n",
                   "/mnt/mail\0x\0", true, "srv"},
        // Names that merely begin with "nfs" are other file systems.
        mount_case{"NfsdIsNotNfs", "nfsd /mnt/mail nfsd rw 0 0\n", "/mnt/mail", false, ""},
        mount_case{"RpcPipefs", "sunrpc /mnt/mail rpc_pipefs rw 0 0\n", "/mnt/mail/x", false, ""},
        mount_case{"NfsWithoutServer", "/exp /mnt/mail nfs rw 0 0\n", "/mnt/mail", false, ""},
        mount_case{"Ipv6Server", "[fd00::1]:/exp /mnt/mail nfs4 rw 0 0\n", "/mnt/mail/j", true, "fd00::1"},
        mount_case{"EmptyTable", "", "/mnt/mail", false, ""},
        mount_case{"NoFinalLineFeed", "srv:/exp /mnt/mail nfs rw 0 0", "/mnt/mail/j", true, "srv"},
        mount_case{"ShortLinesIgnored", "garbage\n\nsrv:/exp /mnt/mail nfs rw 0 0\n", "/mnt/mail", true,
                   "srv"},
        mount_case{"RelativePath", "srv:/exp / nfs rw 0 0\n", "mail/joe", false, ""}),
    [](const auto& info) { return info.param.name; });

// The buffer needs room for the name and its terminator: "abc" takes 3 + 1 = 4 bytes and just
// fits, while "longname" needs 9 and is refused, not cut.
TEST(NfsServerOut, NameThatDoesNotFitIsRefused)
{
    char out[4];
    EXPECT_FALSE(nfs_server_for("longname:/x /m nfs rw 0 0\n", "/m", out, sizeof out));
    char fits[4];
    EXPECT_TRUE(nfs_server_for("abc:/x /m nfs rw 0 0\n", "/m", fits, sizeof fits));
    EXPECT_STREQ(fits, "abc");
}

}  // namespace
