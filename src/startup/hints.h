// One more line on the error output where a first run leaves its user
// guessing: no mail drive, or a drive without its folders.
#pragma once

// Looks at MAIL_DRIVE and at the drive's PCSAVED and PCSEND folders and,
// when something is missing, says what and how to make it (mdmail-host
// init), naming login as the drive's user. Changes nothing.
void explain_drive(const char* login);
