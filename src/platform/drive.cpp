#include "platform/drive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* MAIL_DRIVE_VARIABLE = "MAIL_DRIVE";

// Appends src to out at *len, backslashes as slashes when translate is set;
// false when it does not fit (room is kept for the terminating NUL).
bool append(char* out, size_t outsize, size_t* len, const char* src, bool translate)
{
    for (; *src != '\0'; ++src) {
        if (*len + 1 >= outsize)
            return false;
        out[(*len)++] = translate && *src == '\\' ? '/' : *src;
    }
    return true;
}

}  // namespace

bool posix_path(const char* dos_path, char* out, size_t outsize)
{
    if (outsize == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    out[0] = '\0';
    size_t len = 0;
    const char* rest = dos_path;
    if (is_mail_drive(dos_path)) {
        const char* drive = std::getenv(MAIL_DRIVE_VARIABLE);
        // An empty value would put M: at the host's root: treat it as unmapped.
        if (drive == nullptr || drive[0] == '\0') {
            errno = ENOENT;
            return false;
        }
        // The drive's folder is a POSIX path already: taken as it stands.
        if (!append(out, outsize, &len, drive, false)) {
            out[0] = '\0';
            errno = ENAMETOOLONG;
            return false;
        }
        rest = dos_path + 2;
        // "M:name" is relative to the drive's root, which is its only folder.
        if (rest[0] != '\0' && rest[0] != '\\' && rest[0] != '/' && out[len - 1] != '/') {
            if (!append(out, outsize, &len, "/", false)) {
                out[0] = '\0';
                errno = ENAMETOOLONG;
                return false;
            }
        }
    }
    if (!append(out, outsize, &len, rest, true)) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    out[len] = '\0';
    return true;
}

bool has_drive(const char* dos_path)
{
    char c = dos_path[0];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && dos_path[1] == ':';
}

bool is_mail_drive(const char* dos_path)
{
    return (dos_path[0] == 'M' || dos_path[0] == 'm') && dos_path[1] == ':';
}

bool folder_of(const char* posix_path, char* out, size_t outsize)
{
    const char* slash = std::strrchr(posix_path, '/');
    const char* from = slash != nullptr ? posix_path : ".";
    size_t len = slash == nullptr || slash == posix_path ? 1 : static_cast<size_t>(slash - posix_path);
    if (len + 1 > outsize) {
        if (outsize > 0)
            out[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out, from, len);
    out[len] = '\0';
    return true;
}
