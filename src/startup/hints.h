// One more line on the error output where a first run leaves its user
// guessing: no mail drive, a drive without its folders, a current folder
// that cannot take the working files.
#pragma once

// Looks at MAIL_DRIVE and at the drive's PCSAVED and PCSEND folders and,
// when something is missing, says what and how to make it (mdmail-host
// init), naming login as the drive's user. Changes nothing.
void explain_drive(const char* login);

// When the current folder cannot be written, says that the working files
// are made there. Changes nothing.
void explain_working_folder();
