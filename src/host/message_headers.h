// What collect adds to a queued message's header block on its way to
// sendmail. The queue file holds only the To, From and Subject lines the
// reader writes; a recipient's mail program also expects a Date, a
// Message-ID, a From with a domain, and MIME headers for 8-bit text. Only
// the header block changes: the body's bytes and the envelope stay as they
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Who a message goes out as: the queue file's owner.
struct submitter {
    std::string login;
    std::string full_name;  // from the user database; may be empty
    std::string domain;
};

// One message's header lines, then its body, as collect reads them; then
// the header block to hand on in their place.
class header_completer {
public:
    // One header line of the queue file, whole, with its line feed. Its
    // control bytes but the tab are kept as spaces.
    void add_header_line(const char* line, size_t len);
    // A piece of the body (any length, any bytes).
    void note_body(const char* data, size_t len);

    // The header block for sendmail, ending in the empty line that ends
    // it: the To line as it stands; the From line as "Full Name
    // <login@domain>"; the Subject as RFC 2047 words when it holds a byte
    // above 127; a Date (now, local time) and a Message-ID
    // "<now.pid.seq@domain>", each only when the message has none; and,
    // when the Subject or the body holds a byte above 127, MIME-Version,
    // Content-Type (text/plain, UTF-8) and Content-Transfer-Encoding (8bit)
    // unless the message names its own. Lines end in a line feed.
    std::string block(const submitter& who, int64_t now, long pid, unsigned long seq) const;

    bool eight_bit() const { return eight_bit_; }

private:
    std::vector<std::string> lines_;
    bool eight_bit_ = false;
};

// The name as an RFC 5322 display name: as it stands when it is made of
// atoms and blanks, a quoted string otherwise, RFC 2047 words when it holds
// a byte above 127. Control bytes are dropped.
std::string display_name(const std::string& name);

// text as RFC 2047 "B" words in UTF-8, each at most 75 characters and
// holding whole characters, joined by a folding line feed and blank.
std::string encoded_words(const std::string& text);

// The full name from a user database's comment field: its first
// comma-separated part, '&' standing for the login with a capital first
// letter.
std::string full_name_from_gecos(const char* gecos, const char* login);

// The mail domain: the given one when not empty, else the first word of
// the mailname file's first line, else the host's name.
std::string mail_domain(const char* given, const char* mailname_path);
