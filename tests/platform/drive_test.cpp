/*
 * Checks how DOS paths become POSIX paths and when a path counts as starting with a drive letter,
 * both from tables of cases. A translation case puts its value into MAIL_DRIVE, calls posix_path
 * on a buffer full of junk, then compares either the text or the errno. The name in a row becomes
 * part of the gtest name, so it has to be unique within its table and made of letters, digits or
 * underscores.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/drive.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::scoped_env;

// One row of the translation table. A row with a null expected must fail with expected_errno; in
// the other rows expected_errno is 0 and is not looked at.
struct translate_case {
    const char* name;
    const char* mail_drive;  // nullptr: unset
    const char* dos_path;
    // Counts the terminating NUL: "/d/abc" is 6 characters and fits in 7, while "/d/abcd" would
    // need 8 and gives ENAMETOOLONG.
    size_t outsize;
    const char* expected;  // nullptr: fails
    int expected_errno;
};

class HostPath : public testing::TestWithParam<translate_case> {};

TEST_P(HostPath, Translates)
{
    const auto& c = GetParam();
    scoped_env env("MAIL_DRIVE", c.mail_drive);
    char out[256];
    ASSERT_LE(c.outsize, sizeof out);
    // The junk gives the check for an empty result its meaning: in a zeroed buffer, a failure that
    // wrote nothing would pass as well.
    std::memset(out, 'x', sizeof out);
    // Cleared so that an errno left by an earlier call cannot pass for the expected one.
    errno = 0;
    bool ok = posix_path(c.dos_path, out, c.outsize);
    if (c.expected) {
        ASSERT_TRUE(ok) << std::strerror(errno);
        EXPECT_STREQ(out, c.expected);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(errno, c.expected_errno);
        // Never a cut path that could name another file.
        EXPECT_STREQ(out, "");
    }
}

// M: in either case is replaced by the value of MAIL_DRIVE, joined with a single slash. "M:" alone
// adds no slash, and an empty value fails like an unset one. Other paths just have their
// backslashes turned.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostPath,
    testing::Values(
        translate_case{"SavedMailbox", "/srv/drive", "M:\\PCSAVED\\joe", 256,
                       "/srv/drive/PCSAVED/joe", 0},
        translate_case{"LowerCaseDrive", "/srv/drive", "m:\\PCSEND\\joe", 256,
                       "/srv/drive/PCSEND/joe", 0},
        translate_case{"DriveRoot", "/srv/drive", "M:\\", 256, "/srv/drive/", 0},
        translate_case{"DriveAlone", "/srv/drive", "M:", 256, "/srv/drive", 0},
        translate_case{"NameWithoutBackslash", "/srv/drive", "M:joe", 256, "/srv/drive/joe", 0},
        translate_case{"DriveEndingInSlash", "/srv/drive/", "M:joe", 256, "/srv/drive/joe", 0},
        // The drive's folder is a POSIX path: a backslash in it is a name's byte.
        translate_case{"DriveValueKept", "/srv/a\\b", "M:\\x", 256, "/srv/a\\b/x", 0},
        translate_case{"WorkingFile", "/srv/drive", "msgtmp", 256, "msgtmp", 0},
        translate_case{"HostTempFolder", "/srv/drive", "/tmp\\slask", 256, "/tmp/slask", 0},
        translate_case{"OtherDriveLetter", "/srv/drive", "C:\\x\\y", 256, "C:/x/y", 0},
        translate_case{"MNotAtStart", "/srv/drive", "xM:\\a", 256, "xM:/a", 0},
        translate_case{"EmptyPath", "/srv/drive", "", 256, "", 0},
        translate_case{"UnsetDriveHostPathStillWorks", nullptr, "a\\b", 256, "a/b", 0},
        translate_case{"UnsetDrive", nullptr, "M:\\PCSAVED\\joe", 256, nullptr, ENOENT},
        translate_case{"UnsetDriveLowerCase", nullptr, "m:\\x", 256, nullptr, ENOENT},
        translate_case{"EmptyDrive", "", "M:\\x", 256, nullptr, ENOENT},
        translate_case{"ExactFit", "/d", "M:\\abc", 7, "/d/abc", 0},
        translate_case{"OneTooLong", "/d", "M:\\abcd", 7, nullptr, ENAMETOOLONG},
        translate_case{"DriveTooLong", "/a-long-drive-folder", "M:\\x", 10, nullptr,
                       ENAMETOOLONG},
        translate_case{"HostPathTooLong", nullptr, "abcdefghij", 10, nullptr, ENAMETOOLONG},
        translate_case{"NoRoomForOneByte", "/d", "x", 1, nullptr, ENAMETOOLONG}),
    [](const auto& info) { return info.param.name; });

struct drive_case {
    const char* name;
    const char* path;
    bool expected;
};

class HasDrive : public testing::TestWithParam<drive_case> {};

TEST_P(HasDrive, SeesLetterAndColon)
{
    EXPECT_EQ(has_drive(GetParam().path), GetParam().expected) << GetParam().path;
}

// Two characters decide: an ASCII letter, then a colon right behind it. "ab:" fails because its
// second character is b.
INSTANTIATE_TEST_SUITE_P(Cases, HasDrive,
                         testing::Values(drive_case{"DriveAndPath", "M:\\x", true},
                                         drive_case{"LowerCaseAlone", "c:", true},
                                         drive_case{"NameAfterColon", "Z:name", true},
                                         drive_case{"DigitIsNoLetter", "1:x", false},
                                         drive_case{"ColonFirst", ":x", false},
                                         drive_case{"LetterAlone", "M", false}, drive_case{"Empty", "", false},
                                         drive_case{"HostPath", "/tmp/x", false},
                                         drive_case{"TwoLetters", "ab:", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
