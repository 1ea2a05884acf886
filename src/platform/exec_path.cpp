/*
 * Resolves a bare command word to an executable file that lies near a program, without searching
 * PATH itself. One search looks in the running program's own folder, the other in the helper
 * folder relative to a program path the caller passes. Both refuse an empty word or one with a
 * slash, and accept a candidate by the same test.
 */
#include "platform/exec_path.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Set by the build from the install folders; the default matches them.
#ifndef MDMAIL_HELPER_DIR
#define MDMAIL_HELPER_DIR "../libexec/mdmail"
#endif

bool own_program_path(char* out, size_t outsize)
{
    if (outsize == 0)
        return false;
    // readlink adds no NUL and cuts a long target silently, so a result that fills the space
    // counts as cut: with outsize 10, a path of 8 bytes passes and one of 9 is refused.
    ssize_t n = readlink("/proc/self/exe", out, outsize - 1);
    if (n <= 0 || static_cast<size_t>(n) >= outsize - 1) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

namespace {

bool executable_file(const char* path)
{
    struct stat st;
    // The regular-file test keeps out folders, whose search permission is the same bit. AT_EACCESS
    // checks with the effective user, as running the file does.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool find_beside_program(const char* word, char* folder, size_t foldersize)
{
    if (foldersize == 0)
        return false;
    folder[0] = '\0';
    char exe[4096];
    if (word[0] == '\0' || std::strchr(word, '/') != nullptr || !own_program_path(exe, sizeof exe))
        return false;
    char* slash = std::strrchr(exe, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    char candidate[sizeof exe + 64];
    int n = std::snprintf(candidate, sizeof candidate, "%s/%s", exe, word);
    if (n < 0 || static_cast<size_t>(n) >= sizeof candidate || !executable_file(candidate))
        return false;
    // The caller gets the folder, not the candidate; this length check leaves room for the NUL
    // that strcpy writes.
    if (std::strlen(exe) >= foldersize)
        return false;
    std::strcpy(folder, exe);
    return true;
}

bool find_shipped_program(const char* exe_path, const char* word, char* out, size_t outsize)
{
    if (outsize == 0)
        return false;
    out[0] = '\0';
    const char* slash = std::strrchr(exe_path, '/');
    if (word[0] == '\0' || std::strchr(word, '/') != nullptr || slash == nullptr)
        return false;
    // With exe_path "/usr/bin/mdmail" the length is 8, so the default helper folder and the word
    // "net" give "/usr/bin/../libexec/mdmail/net".
    int folder_len = static_cast<int>(slash - exe_path);
    int n = std::snprintf(out, outsize, "%.*s/%s/%s", folder_len, exe_path, MDMAIL_HELPER_DIR, word);
    if (n < 0 || static_cast<size_t>(n) >= outsize) {
        out[0] = '\0';
        return false;
    }
    if (executable_file(out))
        return true;
    out[0] = '\0';
    return false;
}
