// One more line on the error output where a first run leaves its user
// guessing: no mail drive, a drive without its folders, a current folder
// that cannot take the working files, no net to ask, mail that no listing
// shows.
#pragma once

#include "platform/file.h"
#include "store/scan.h"

// Looks at MAIL_DRIVE and at the drive's PCSAVED and PCSEND folders and,
// when something is missing, says what and how to make it (mdmail-host
// init), naming login as the drive's user. Changes nothing.
void explain_drive(const char* login);

// When the current folder cannot be written, says that the working files
// are made there. Changes nothing.
void explain_working_folder();

// When net was not found and the run ends for want of USERID or DOMAIN:
// says so, and how to give it one (the folder beside the program that
// holds one, a build's bin/, on PATH), or to set the two. Changes nothing.
void explain_missing_net();

// When the mail merged in this run (from new_mail_offset) lies, whole or in
// part, before the first message of the saved mailbox saved (at
// saved_path), says how many bytes stand there, which no listing shows.
// Changes nothing.
void explain_unlisted_bytes(const dos_file& saved, const char* saved_path, mail_offset new_mail_offset);
