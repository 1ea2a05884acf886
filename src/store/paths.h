// Where things lie: the mail drive's folders, and the working files that
// carry a run's state from one step to the next.
#pragma once

// The spool file is MAIL_ROOT + mailbox name; the host delivers into it.
constexpr const char* MAIL_ROOT = "M:\\";
// The saved mailboxes.
constexpr const char* SAVED_FOLDER = "M:\\PCSAVED\\";
// Queue files of outgoing mail, collected by the host.
constexpr const char* SEND_FOLDER = "M:\\PCSEND\\";

// The output of "net name", in the current folder, read during start-up.
constexpr const char* NET_OUTPUT_FILE = "nfs.tmp";
// The captured DIR listing of mailbox discovery, in the temporary folder.
constexpr const char* CAPTURE_FILE = "slask";
// The last message shown, quoted, in the current folder: written by the
// display, read by W and by the editor of a reply.
constexpr const char* QUOTE_FILE = "msgtmp";
