/*
 * Takes one message at a time from an open queue file and runs the sendmail program on a completed
 * copy of it. submit_one reads to the next message, giving header lines to a header_completer and
 * body bytes to a first scratch file. Only then can the header block be made, so
 * write_whole_message puts block and body together in a second scratch file, which becomes the
 * program's input. The address buffer, the domain and the submission counter are shared by all
 * calls, so calls must not overlap, and the domain must be set before the first.
 */
#include "host/sendmail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "common/report.h"
#include "host/message_headers.h"
#include "host/queue_reader.h"
#include "platform/bulk.h"
#include "platform/spawn.h"

namespace {

constexpr const char* DEFAULT_SENDMAIL = "/usr/sbin/sendmail";
constexpr const char* SENT_LINE = "%s: sent to %s as %s";
constexpr const char* KEPT_LINE = "%s: kept for the next pass, to %s: %s";
constexpr const char* KEPT_NO_RECIPIENT = "%s: kept for the next pass: a message at byte %lld has no recipient";
constexpr const char* REFUSED_RECIPIENT = "%s: refused: the message at byte %lld: its To line holds a control byte";

// A To line is at most PIECE_LIMIT bytes and loses at least its line feed, so the address and its
// terminator fit.
constexpr size_t ADDRESS_BUF = PIECE_LIMIT;
char address[ADDRESS_BUF];

// Each message gets a Message-ID of its own.
std::string outgoing_domain;
// Time and process id can be the same for two messages sent within one second; this count keeps
// their ids apart.
unsigned long submissions_made = 0;

// Why a submission failed, in words.
void failure_text(int status, int write_err, int start_err, char* out, size_t outsize)
{
    // Tested first, because a failed start also comes with a negative status. Above 128 the status
    // carries a signal: 137 is reported as signal 9.
    if (start_err != 0)
        std::snprintf(out, outsize, "%s cannot be started: %s", sendmail_program(),
                      std::strerror(start_err));
    else if (status > 128)
        std::snprintf(out, outsize, "%s was ended by signal %d", sendmail_program(), status - 128);
    else if (status > 0)
        std::snprintf(out, outsize, "%s ended with status %d", sendmail_program(), status);
    else if (status < 0)
        std::snprintf(out, outsize, "%s cannot be waited for", sendmail_program());
    else
        std::snprintf(out, outsize, "%s stopped reading: %s", sendmail_program(),
                      std::strerror(write_err));
}

// Writes the message's header block, then the body held in body, to out.
bool write_whole_message(const header_completer& headers, const host_account& sender,
                         const dos_file& body, int64_t body_len, dos_file& out)
{
    submitter who{sender.name, full_name_from_gecos(sender.gecos, sender.name), outgoing_domain};
    std::string block =
        headers.block(who, static_cast<int64_t>(std::time(nullptr)), this_process_id(), ++submissions_made);
    if (!dos_write_at(out, block.data(), block.size(), 0))
        return false;
    if (body_len == 0)
        return true;
    // The body goes right behind the block, at offset block.size(). A copy that merely comes up
    // short need not set errno, so EIO is set for the caller's message.
    int64_t n = copy_range(body, 0, out, static_cast<int64_t>(block.size()), body_len);
    if (n >= 0 && n != body_len)
        errno = EIO;
    return n == body_len;
}

// Tab and DEL count as control bytes here; a space does not.
bool holds_control_byte(const char* text)
{
    for (const char* p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return true;
    return false;
}

}  // namespace

void set_sending_domain(std::string domain) { outgoing_domain = std::move(domain); }

const char* sendmail_program()
{
    // An empty SENDMAIL counts as unset.
    const char* s = std::getenv("SENDMAIL");
    return s != nullptr && s[0] != '\0' ? s : DEFAULT_SENDMAIL;
}

submit_result submit_one(dos_file& f, char* piece, size_t len, const host_account& sender,
                         const char* shown, int64_t at, int64_t& next_at, size_t& next_len,
                         bool& read_failed)
{
    next_len = 0;
    read_failed = false;
    int read_err = 0;
    // len must be at least 1. A piece without its line feed may hold only part of an address, so
    // it is not used as a recipient. This return comes before anything is read and leaves next_at
    // as it was.
    bool whole_line = piece[len - 1] == '\n';
    if (!whole_line || !recipient_of(piece, len, address, sizeof address)) {
        warning(KEPT_NO_RECIPIENT, shown, static_cast<long long>(at));
        return SUBMIT_KEPT;
    }
    // Read on all the same, to find where the next message begins.
    bool refused = holds_control_byte(address);
    // The body first, apart: the header block depends on what it holds.
    dos_file body;
    dos_file scratch;
    int scratch_err = 0;
    bool writing = !refused && open_scratch(body);
    if (!writing)
        scratch_err = errno;
    header_completer headers;
    headers.add_header_line(piece, len);
    int64_t body_len = 0;

    shape_state state = SHAPE_AFTER_TO;
    int64_t pos = at + static_cast<int64_t>(len);
    bool line_start = true;
    // A header line in pieces is taken whole; the queue's are short.
    std::string header_line;
    bool in_header_line = false;
    for (;;) {
        size_t n = dos_read_piece(f, piece, PIECE_LIMIT);
        if (n == 0) {
            // Taken now: the scratch copy's calls below set errno anew.
            read_failed = dos_read_failed(f);
            read_err = read_failed ? errno : 0;
            break;
        }
        // line_start keeps the rest of an overlong line from being taken for a new message. The
        // piece stays in the buffer for the next call, and its bytes are not added to pos.
        if (line_start && begins_message(piece, n)) {
            next_len = n;
            break;
        }
        bool was_header = state != SHAPE_BODY;
        if (line_start && was_header) {
            // The call moves state on, so was_header had to be taken before it. Past the headers,
            // false means that the piece is the empty line itself, which is skipped but still
            // counted in pos.
            bool body_begins_here = needs_empty_line_before(state, piece, n);
            in_header_line = state != SHAPE_BODY;
            // The empty line that ends the header block: the block has its own.
            if (!in_header_line && !body_begins_here) {
                pos += static_cast<int64_t>(n);
                continue;
            }
        }
        line_start = piece[n - 1] == '\n';
        pos += static_cast<int64_t>(n);
        if (in_header_line) {
            header_line.append(piece, n);
            if (line_start) {
                headers.add_header_line(header_line.data(), header_line.size());
                header_line.clear();
                in_header_line = false;
            }
            continue;
        }
        headers.note_body(piece, n);
        // A failed write stops only the copying; reading goes on, since next_at must still be
        // found.
        if (writing && !dos_write_at(body, piece, n, body_len)) {
            scratch_err = errno;
            writing = false;
        }
        body_len += static_cast<int64_t>(n);
    }
    // The file can end inside a header line, without a line feed; block adds the missing one.
    if (!header_line.empty())
        headers.add_header_line(header_line.data(), header_line.size());
    // For a To line of 20 bytes at offset 100 and 30 bytes after it, next_at is 150.
    next_at = pos;

    if (writing && !open_scratch(scratch)) {
        scratch_err = errno;
        writing = false;
    } else if (writing && !write_whole_message(headers, sender, body, body_len, scratch)) {
        // errno is saved before the close, which may change it. The scratch file is closed here
        // because the kept path below returns without reaching the later close.
        scratch_err = errno;
        writing = false;
        dos_close(scratch);
    }
    dos_close(body);

    // Refusal is final, so it is given only when the message was read through. After a read error
    // its end is unknown, and it is kept instead.
    if (refused && !read_failed) {
        warning(REFUSED_RECIPIENT, shown, static_cast<long long>(at));
        return SUBMIT_REFUSED;
    }
    char why[512];
    if (read_failed || !writing) {
        std::snprintf(why, sizeof why,
                      read_failed ? "the file cannot be read: %s" : "the scratch copy cannot be written: %s",
                      std::strerror(read_failed ? read_err : scratch_err));
        warning(KEPT_LINE, shown, address, why);
        return SUBMIT_KEPT;
    }
    const char* program = sendmail_program();
    // "-i" keeps a line holding a single dot from ending the message, and "--" keeps an address
    // that begins with '-' from being read as an option.
    char arg_i[] = "-i", arg_f[] = "-f", arg_end[] = "--";
    char* argv[] = {const_cast<char*>(program), arg_i, arg_f, const_cast<char*>(sender.name),
                    arg_end, address, nullptr};
    int status = run_program_on(program, argv, scratch);
    // Taken before the close, which may set errno anew.
    int start_err = status < 0 ? errno : 0;
    dos_close(scratch);
    if (status == 0) {
        warning(SENT_LINE, shown, address, sender.name);
        return SUBMIT_SENT;
    }
    failure_text(status, 0, start_err, why, sizeof why);
    warning(KEPT_LINE, shown, address, why);
    return SUBMIT_KEPT;
}
