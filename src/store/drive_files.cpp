/*
 * Builds the paths of a mail drive by passing a folder, prefix, name and suffix to one shared
 * formatter, drive_path, which picks the separator and joins the parts. Its result goes through
 * fitted, which turns a cut path into an empty string, false and ENAMETOOLONG. Nothing here opens
 * or checks a file.
 */
#include "store/drive_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "platform/drive.h"
#include "store/send_folder.h"

namespace {

// A path that did not fit is no path: a cut one could name another file.
bool fitted(int n, char* out, size_t outsize)
{
    // snprintf returns the length without the final NUL, so n equal to outsize is already a cut
    // path: the 13 characters of M:\PCSAVED\ab need 14 bytes.
    if (n >= 0 && static_cast<size_t>(n) < outsize)
        return true;
    // With outsize 0 there is no byte to clear, so out is left untouched.
    if (outsize > 0)
        out[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
}

constexpr const char* JOURNAL_PREFIX = ".";
constexpr const char* SPOOL_JOURNAL_SUFFIX = ".dlv";
constexpr const char* MERGE_JOURNAL_SUFFIX = ".mrg";
constexpr const char* EXPUNGE_COPY_SUFFIX = ".tmp";

// drive, its separator, the folder and a separator when one is given, then
// prefix, name and suffix. The reader's drive takes backslashes, a host
// folder slashes; a separator the root already ends in is not doubled.
bool drive_path(char* out, size_t outsize, const char* drive, const char* folder,
                const char* prefix, const char* name, const char* suffix)
{
    char sep = is_mail_drive(drive) ? '\\' : '/';
    size_t root_len = std::strlen(drive);
    // Strips every trailing separator of either kind. A root of "/" shrinks to length 0, and the
    // separator in the format then puts it back.
    while (root_len > 0 && (drive[root_len - 1] == '/' || drive[root_len - 1] == '\\'))
        root_len--;
    // Without a folder its separator goes too, or it would be doubled. Drive /srv/mail/ with
    // PCSAVED, ".", ann and ".mrg" gives /srv/mail/PCSAVED/.ann.mrg.
    int n = folder ? std::snprintf(out, outsize, "%.*s%c%s%c%s%s%s", static_cast<int>(root_len),
                                   drive, sep, folder, sep, prefix, name, suffix)
                   : std::snprintf(out, outsize, "%.*s%c%s%s%s", static_cast<int>(root_len), drive,
                                   sep, prefix, name, suffix);
    return fitted(n, out, outsize);
}

}  // namespace

bool drive_root_path(char* out, size_t outsize, const char* drive)
{
    return drive_path(out, outsize, drive, nullptr, "", "", "");
}

bool saved_folder_path(char* out, size_t outsize, const char* drive)
{
    return drive_path(out, outsize, drive, SAVED_FOLDER_NAME, "", "", "");
}

bool send_folder_path(char* out, size_t outsize, const char* drive)
{
    return drive_path(out, outsize, drive, SEND_FOLDER_NAME, "", "", "");
}

bool spool_file_path(char* out, size_t outsize, const char* drive, const char* name)
{
    return drive_path(out, outsize, drive, nullptr, "", name, "");
}

bool spool_journal_path(char* out, size_t outsize, const char* drive, const char* name)
{
    return drive_path(out, outsize, drive, nullptr, JOURNAL_PREFIX, name, SPOOL_JOURNAL_SUFFIX);
}

bool spool_journal_name(char* out, size_t outsize, const char* name)
{
    // Must give the same last part as spool_journal_path, so both take the prefix and suffix from
    // the same constants.
    return fitted(std::snprintf(out, outsize, "%s%s%s", JOURNAL_PREFIX, name, SPOOL_JOURNAL_SUFFIX),
                  out, outsize);
}

bool saved_mailbox_path(char* out, size_t outsize, const char* drive, const char* name)
{
    return drive_path(out, outsize, drive, SAVED_FOLDER_NAME, "", name, "");
}

bool expunge_copy_path(char* out, size_t outsize, const char* drive, const char* name)
{
    return drive_path(out, outsize, drive, SAVED_FOLDER_NAME, "", name, EXPUNGE_COPY_SUFFIX);
}

bool merge_journal_path(char* out, size_t outsize, const char* drive, const char* name)
{
    return drive_path(out, outsize, drive, SAVED_FOLDER_NAME, JOURNAL_PREFIX, name,
                      MERGE_JOURNAL_SUFFIX);
}

bool queue_file_path(char* out, size_t outsize, const char* drive, const char* mailbox_name)
{
    return drive_path(out, outsize, drive, SEND_FOLDER_NAME, "", mailbox_name, "");
}

bool temp_file_path(char* out, size_t outsize, const char* drive, const char* temp_name)
{
    return drive_path(out, outsize, drive, SEND_FOLDER_NAME, "", temp_name, "");
}

bool queue_journal_path(char* out, size_t outsize, const char* drive, const char* temp_name)
{
    char name[PATH_BUF];
    // When the name cannot be built, the -1 makes fitted clear out and set ENAMETOOLONG, so the
    // caller sees the same failure as for a long path.
    if (!queue_journal_name(temp_name, name, sizeof name))
        return fitted(-1, out, outsize);
    // The name is already complete, so no prefix or suffix is added here.
    return drive_path(out, outsize, drive, SAVED_FOLDER_NAME, "", name, "");
}
