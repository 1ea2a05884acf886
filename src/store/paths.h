// Where things lie: the mail drive's folders, and the working files that
// carry a run's state from one step to the next.
#pragma once

// The spool file is mail_root + mailbox name; the host delivers into it.
constexpr const char* mail_root = "M:\\";
// The saved mailboxes.
constexpr const char* saved_folder = "M:\\PCSAVED\\";
// Queue files of outgoing mail, collected by the host.
constexpr const char* send_folder = "M:\\PCSEND\\";

// The output of "net name", in the current folder, read during start-up.
constexpr const char* net_output_file = "nfs.tmp";
// The captured DIR listing of mailbox discovery, in the temporary folder.
constexpr const char* capture_file = "slask";
// The last message shown, quoted, in the current folder: written by the
// display, read by W and by the editor of a reply.
constexpr const char* quote_file = "msgtmp";
