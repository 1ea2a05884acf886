// Where things lie on the mail drive.
#pragma once

// The spool file is mail_root + mailbox name; the host delivers into it.
constexpr const char* mail_root = "M:\\";
// The saved mailboxes.
constexpr const char* saved_folder = "M:\\PCSAVED\\";
// Queue files of outgoing mail, collected by the host.
constexpr const char* send_folder = "M:\\PCSEND\\";
