// A small file system that a test fills: the way to make writes fail for
// root, who may write anywhere else. Only root can mount it; the tests run
// as root in CI.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ci.h"

namespace test_support {

// A tmpfs of size ("64k") mounted on folder (made when missing) for the
// life of the object; unmounted lazily, so files still open do not keep it.
class small_disk {
public:
    small_disk(const std::string& folder, const char* size) : at(folder)
    {
        if (geteuid() != 0) {
            why_not = "mounting a small file system needs root";
            return;
        }
        ::mkdir(folder.c_str(), 0755);
        std::string options = std::string("size=") + size;
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            why_not = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted = true;
    }
    ~small_disk()
    {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    const std::string at;
    bool mounted = false;
    std::string why_not;
};

}  // namespace test_support

// Ends the test unless the disk is mounted: skipped, or failed in CI.
#define REQUIRE_SMALL_DISK(disk)            \
    do {                                    \
        if (!(disk).mounted) {              \
            if (test_support::in_ci())      \
                FAIL() << (disk).why_not;   \
            GTEST_SKIP() << (disk).why_not; \
        }                                   \
    } while (0)
