// The delivery agent a mail transfer agent runs for each local recipient.
#pragma once

struct deliver_request {
    const char* drive = nullptr;   // the user's mail drive; nullptr: MAIL_DRIVE
    const char* sender = nullptr;  // the envelope sender (-f); nullptr or "": none given
    const char* user = nullptr;    // the recipient's account, also the spool's name
};

// Reads one message on standard input and appends it, in mbox form, to the
// spool file of the user's mail drive under the same locks as the reader's
// merge (the dotlock, then the fcntl lock). On any failure the spool is cut
// back to its length before. Returns the exit status: 0 delivered, 67 no
// such account, 75 try again later (a lock, the disk, the drive), 64 usage.
int deliver_message(const deliver_request& request);
