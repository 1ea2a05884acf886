// Journals: a few short records that tell the next run how far a step on
// the mail files got, so that a run killed at any moment can be completed
// or undone.
//
// A record is one line of words ending in the word "end". It is written
// whole and forced to the disk (with the folder entry of a new journal)
// before the step it announces begins; a record cut short by a crash is no
// record. Journal files begin with a dot, which DIR does not list, so they
// are never taken for a mailbox.
#pragma once

#include <cstddef>

#include "platform/folder.h"

// Each call comes in two forms: the journal named in a folder opened once
// (the "_in" form, every step relative to it), and by its path, which opens
// the folder the path leads to and acts as the first.

// Creates the journal (or empties one left over) with its first record.
// False with errno.
bool journal_begin_in(const folder_handle& dir, const char* name, const char* record);
bool journal_begin(const char* dos_path, const char* record);

// Appends a record. False with errno.
bool journal_add_in(const folder_handle& dir, const char* name, const char* record);
bool journal_add(const char* dos_path, const char* record);

// The whole records, one a line, into out. The number of records: 0 when
// there is no journal or nothing whole in it; -1 with errno when it cannot
// be read.
int journal_read_in(const folder_handle& dir, const char* name, char* out, size_t outsize);
int journal_read(const char* dos_path, char* out, size_t outsize);

// Removes the journal; true when it is gone (or was never there).
bool journal_end_in(const folder_handle& dir, const char* name);
bool journal_end(const char* dos_path);

// What a journal left by a killed run may be trusted to say.
enum journal_state {
    JOURNAL_ABSENT,      // none, or only a first record cut short: nothing began
    JOURNAL_WHOLE,       // whole records, perhaps a last one cut short after them
    JOURNAL_UNTRUSTED,   // a link, a second name, not a plain file, or another user's
    JOURNAL_GARBLED,     // bytes no run of ours writes
    JOURNAL_UNREADABLE,  // it cannot be read (errno)
};

// Reads the journal as journal_read does, for a run about to act on it:
// only a plain file of one name owned by owner_uid, holding whole records
// and at most one record cut short at its end, is believed. records: the
// number of whole records in out.
journal_state journal_load_in(const folder_handle& dir, const char* name, unsigned owner_uid,
                              char* out, size_t outsize, int& records);
journal_state journal_load(const char* dos_path, unsigned owner_uid, char* out, size_t outsize,
                           int& records);

// True when the record (one line, as journal_read gives it) is exactly
// "<word> <n1> ... <nc> end" with every number plain decimal digits that
// fit 63 bits: no sign, no blank of its own.
bool journal_numbers(const char* record, const char* word, long long* numbers, int count);
