// Collecting the send folders and handing their messages to sendmail.
#pragma once

#include "store/send_folder.h"

struct collect_request {
    const char* drive = nullptr;   // one mail drive; nullptr: MAIL_DRIVE
    const char* drives = nullptr;  // else every drive ROOT/<user>
    int watch_seconds = 0;         // > 0: a pass every so many seconds, until stopped
    int stranded_after = STRANDED_AFTER_SECONDS;
    const char* domain = nullptr;  // of the From lines; nullptr: /etc/mailname, else the host's name
};

// Where the mail domain is named when --domain is not given.
constexpr const char* MAILNAME_FILE = "/etc/mailname";

// One pass (or, with watch_seconds, passes until SIGTERM, SIGINT or SIGHUP)
// over the send folders: every queue file is claimed, split into its
// messages and each is handed to sendmail ($SENDMAIL, else
// /usr/sbin/sendmail) as "-i -f OWNER -- ADDRESS". One line on the error
// output for each message sent, kept or refused and each file refused. Returns 0, 1
// when anything was kept or refused, 64 on a usage error.
int collect_mail(const collect_request& request);
