// The send folder as the reader and the host share it: the one home of its
// names and of the rules both sides go by (its paths are drive_files').
//
// A queue file rests under its mailbox's name. While the reader appends a
// message it holds the file under a temporary name, '0' and seven lowercase
// hexadecimal digits of the clock, and keeps a whole-file fcntl write lock on
// it (taken right after the open, held until the close that follows the
// rename back). A temporary-named file that no live process holds a lock on
// and that was not renamed within the last minute is stranded: its run ended
// without renaming it back.
//
// While a message is written, a queue journal ".<temporary name>.snd" in the
// saved folder records the held file's length before it and the held file's
// identity; while the held file is appended to a queue file that appeared
// meanwhile, it records that file's length and identity too. A journal is
// acted on only for the temporary-named file it was written for (same name,
// same identity), never when another user owns the journal or that file.
//
// The host claims a file by renaming it, never over anything, to
// ".sending-OFFSET-NAME": OFFSET is where its first unsent message begins,
// NAME its name before the claim. How far it was handed on since is kept
// beside it, in the progress file ".sent-OFFSET-NAME" (the claim's own
// OFFSET and NAME): two slots written in turn, each "SEQ OFFSET DEVICE
// INODE end", the claim's identity, forced to the disk after each message,
// in room the file takes (line feeds) before its claim's first message goes;
// the slot with the higher SEQ that parses and names the claim wins, so a
// write cut short leaves the one before. The claim is removed once all is
// handed on, then its progress file. The leading dot keeps both out of the
// reader's sight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/facts.h"
#include "platform/file.h"

// A queued message is its To line, then an optional From line, then an
// optional Subject line, then its body. A line that begins "To:" begins a
// message; so that no body line begins one, or passes for the From line
// after it, a body line that begins "To:" or "From:" is written with "_" in
// front.
constexpr const char* QUEUE_TO_PREFIX = "To:";
constexpr const char* QUEUE_FROM_PREFIX = "From:";
constexpr const char* QUEUE_SUBJECT_PREFIX = "Subject:";

// True when a piece that begins a line (len bytes) begins a message.
bool begins_message(const char* piece, size_t len);

// One piece of the quote file (len bytes) made a body line in place: every
// control byte a space. True when the line must go with "_" in front.
bool prepare_body_line(char* piece, size_t len);

constexpr size_t TEMP_NAME_LEN = 8;
constexpr size_t TEMP_NAME_SIZE = TEMP_NAME_LEN + 1;

// A temporary-named file renamed more recently than this is left alone even
// when no lock is held on it: the reader locks it just after the open.
constexpr int STRANDED_AFTER_SECONDS = 60;

// '0' followed by seven lowercase hexadecimal digits.
bool is_temp_name(const char* name);

// The temporary name for the clock's time now (seconds since 1970): "%08lx"
// with its first character made '0'.
void make_temp_name(int64_t now, char (&out)[TEMP_NAME_SIZE]);

// A mailbox's queue file at rest: not hidden, not a temporary name, no
// slash, backslash or control byte.
bool is_queue_name(const char* name);

// ".sending-OFFSET-NAME" into out; false when it does not fit.
bool make_claim_name(char* out, size_t outsize, int64_t offset, const char* name);

// True when entry is a claim; its offset and the NAME part (which must be a
// queue or temporary name) come back.
bool parse_claim_name(const char* entry, int64_t& offset, char* name, size_t namesize);

// The claim's progress file name into out; false when claim is not a
// claim or it does not fit. parse_progress_name gives the claim back.
bool make_progress_name(const char* claim, char* out, size_t outsize);
bool parse_progress_name(const char* entry, char* claim, size_t claimsize);

// One slot of a progress file.
constexpr size_t PROGRESS_SLOT = 64;
struct claim_progress {
    uint64_t seq = 0;
    int64_t offset = 0;
    file_facts claim;  // known (ENTRY_FILE) when the slot parsed
};
// The slot's bytes, padded with line feeds to PROGRESS_SLOT.
void progress_slot(char (&out)[PROGRESS_SLOT], const claim_progress& p);
// The slot read back (len bytes); claim unknown when it does not parse.
claim_progress parse_progress_slot(const char* slot, size_t len);

// The held/stranded rule: a temporary-named file last renamed at changed
// (seconds since 1970), lock_held as folder_lock_held_elsewhere gives it.
bool is_stranded(int64_t now, int64_t changed, int stranded_after, int lock_held);

// The journal's entry name in the saved folder, and back: true when entry
// is one, its temporary name into temp_name.
bool queue_journal_name(const char* temp_name, char* out, size_t outsize);
bool parse_queue_journal_name(const char* entry, char (&temp_name)[TEMP_NAME_SIZE]);

// What a queue journal says.
struct queue_journal {
    enum kind_t { NONE,
                  MESSAGE,
                  APPEND,
                  UNUSABLE } kind = NONE;
    int64_t length = 0;  // MESSAGE: the held file's; APPEND: the queue file's
    file_facts held;     // the temporary-named file it was written for
    file_facts queue;    // APPEND: the queue file appended to
};

// The records, for journal_begin.
bool message_record(char* out, size_t outsize, int64_t start, const file_facts& held);
bool append_record(char* out, size_t outsize, int64_t queue_length, const file_facts& queue,
                   const file_facts& held);

// Reads journal_read's result (count records in text): NONE for no record,
// UNUSABLE for one that does not parse or names impossible numbers.
queue_journal parse_queue_journal(const char* text, int count);

enum journal_standing {
    JOURNAL_APPLIES,
    JOURNAL_NOT_ITS_FILE,  // names another file than the one under its name
    JOURNAL_FOREIGN,       // the journal or that file is another user's
    JOURNAL_UNUSABLE,
};

// Whether the journal j, owned by journal_uid, may act on the held file
// (identity held, owned by held_uid) for a run of user me.
journal_standing queue_journal_standing(const queue_journal& j, uint32_t journal_uid,
                                        const file_facts& held, uint32_t held_uid,
                                        uint32_t me);
