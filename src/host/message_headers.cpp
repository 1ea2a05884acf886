/*
 * Builds the header block that precedes a message's body, from the lines the queue file held, the
 * submitting account and the time. header_completer gathers its state first: add_header_line
 * stores cleaned lines, and both it and note_body may set the one flag that tells of 8-bit text.
 * block only reads that state, so it must come after the last body piece, or the MIME lines may be
 * left out. display_name and encoded_words shape the text it writes, while full_name_from_gecos
 * and mail_domain work out a name and a domain such as a submitter carries.
 */
#include "host/message_headers.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/accounts.h"
#include "platform/facts.h"
#include "platform/file.h"

namespace {

// RFC 2047: an encoded word is at most 75 characters; "=?UTF-8?B?" and
// "?=" leave 63 for base64, that is 45 bytes of text.
constexpr size_t WORD_TEXT_MAX = 45;
constexpr size_t DOMAIN_MAX = 255;

bool has_eight_bit(const char* data, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(data[i]) > 127)
            return true;
    return false;
}

// The header's name, compared without case: "subject" for "Subject: x".
bool is_header(const std::string& line, const char* name)
{
    // Only the line's side is folded to lower case, so name must be given in lower case. The size
    // test comes first because line[n] is read next, and the colon must stand right after the
    // name: "Subjects: x" is no "subject".
    size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':')
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    return true;
}

// The value after "Name:", without the blanks and line end around it.
std::string value_of(const std::string& line)
{
    // Without a colon find gives npos, and npos + 1 wraps to 0, so the whole line would be taken
    // as the value.
    size_t begin = line.find(':') + 1;
    size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
        begin++;
    while (end > begin && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' ' ||
                           line[end - 1] == '\t'))
        end--;
    return line.substr(begin, end - begin);
}

// Appends four digits for every three bytes, with '=' in place of those that no input byte
// reaches. The single byte 0x41 gives v = 0x410000, digits 16 and 16, hence "QQ==".
void base64(const unsigned char* in, size_t len, std::string& out)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < len ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < len ? digits[v & 63] : '=';
    }
}

// A word never ends inside a character: back off over continuation bytes.
size_t word_length(const std::string& text, size_t at)
{
    size_t n = text.size() - at;
    if (n <= WORD_TEXT_MAX)
        return n;
    n = WORD_TEXT_MAX;
    // text[at + n] is the first byte after the cut and exists, since more than 45 bytes remain. If
    // a three-byte character fills offsets 44 to 46, offset 45 is a continuation byte and 44 is
    // not, so back is 1 and the word takes 44 bytes. A UTF-8 character has at most three
    // continuation bytes, hence the bound; the result is at least 42, so the caller's loop moves
    // on.
    size_t back = 0;
    while (back < 3 && (static_cast<unsigned char>(text[at + n - back]) & 0xC0) == 0x80)
        back++;
    // Not UTF-8 at all: cut where the limit falls.
    if ((static_cast<unsigned char>(text[at + n - back]) & 0xC0) == 0x80)
        return n;
    return n - back;
}

bool is_atext(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

std::string date_value(int64_t now)
{
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    // localtime's result lives in storage that a later call may overwrite, so it is copied out.
    const std::tm* got = std::localtime(&t);
    if (got != nullptr)
        local = *got;
    char out[64];
    // The C locale's names are the ones RFC 5322 asks for.
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S %z", &local);
    return out;
}

// Skips leading blanks, then takes printable ASCII up to the first other byte or DOMAIN_MAX bytes.
// A line feed ends the word too, so an empty line gives an empty word.
std::string first_word(const char* text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    std::string word;
    for (; *text != '\0' && word.size() < DOMAIN_MAX; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c <= ' ' || c > 126)
            break;
        word += static_cast<char>(c);
    }
    return word;
}

}  // namespace

void header_completer::add_header_line(const char* line, size_t len)
{
    lines_.emplace_back(line, len);
    // A program that ends lines at a bare CR (or takes other control bytes
    // for line ends) would find a header of its own there.
    std::string& kept = lines_.back();
    // Only a line feed at the very end is spared, being the line's own end; one further inside
    // becomes a space like the other control bytes.
    size_t end = !kept.empty() && kept.back() == '\n' ? kept.size() - 1 : kept.size();
    for (size_t i = 0; i < end; i++)
        if (static_cast<unsigned char>(kept[i]) < 0x20 && kept[i] != '\t')
            kept[i] = ' ';
    if (is_header(lines_.back(), "subject") && has_eight_bit(line, len))
        eight_bit_ = true;
}

void header_completer::note_body(const char* data, size_t len)
{
    if (!eight_bit_ && has_eight_bit(data, len))
        eight_bit_ = true;
}

std::string header_completer::block(const submitter& who, int64_t now, long pid,
                                    unsigned long seq) const
{
    // The sender's address is built from the account alone; a From line in the queue file marks a
    // place for it but lends it no text.
    std::string from = "From: ";
    if (!who.full_name.empty())
        from += display_name(who.full_name) + " ";
    from += "<" + who.login + "@" + who.domain + ">\n";

    std::string out;
    bool from_written = false, has_date = false, has_id = false, has_mime = false;
    for (const std::string& line : lines_) {
        // At most one From line goes out. The first takes the built one's place, and any further
        // one is dropped, as is one that comes after a To line has already brought it in.
        if (is_header(line, "from")) {
            if (!from_written)
                out += from;
            from_written = true;
            continue;
        }
        if (is_header(line, "subject") && has_eight_bit(line.data(), line.size())) {
            out += "Subject: " + encoded_words(value_of(line)) + "\n";
            continue;
        }
        has_date = has_date || is_header(line, "date");
        has_id = has_id || is_header(line, "message-id");
        has_mime = has_mime || is_header(line, "mime-version") || is_header(line, "content-type") ||
                   is_header(line, "content-transfer-encoding");
        out += line;
        if (out.back() != '\n')
            out += '\n';
        // The From line follows the To line, where the reader puts it.
        if (!from_written && is_header(line, "to")) {
            out += from;
            from_written = true;
        }
    }
    if (!from_written)
        out += from;
    if (!has_date)
        out += "Date: " + date_value(now) + "\n";
    if (!has_id) {
        // Beside the domain, the fixed text, three numbers of up to 20 characters each and the
        // terminator take at most 79 bytes.
        char id[DOMAIN_MAX + 96];
        std::snprintf(id, sizeof id, "Message-ID: <%lld.%ld.%lu@%s>\n", static_cast<long long>(now), pid,
                      seq, who.domain.c_str());
        out += id;
    }
    // One MIME header of the message's own holds back all three, so that ours never contradict
    // what it declares.
    if (eight_bit_ && !has_mime)
        out += "MIME-Version: 1.0\n"
               "Content-Type: text/plain; charset=UTF-8\n"
               "Content-Transfer-Encoding: 8bit\n";
    out += "\n";
    return out;
}

std::string display_name(const std::string& name)
{
    // Control bytes go first, so the choice of form below is made on what is left. A name made
    // only of them ends up as the empty quoted string.
    std::string clean;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= ' ' && c != 127)
            clean += c;
    if (has_eight_bit(clean.data(), clean.size()))
        return encoded_words(clean);
    // "Ann Smith" passes as it stands, but "A. Smith" is quoted, because the dot is not an atom
    // character.
    bool atoms = !clean.empty();
    for (char c : clean)
        if (c != ' ' && !is_atext(c))
            atoms = false;
    if (atoms)
        return clean;
    std::string quoted = "\"";
    for (char c : clean) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string encoded_words(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t n = word_length(text, at);
        // Decoders drop the white space between two encoded words, so the fold adds nothing to the
        // text. 100 ASCII bytes become words of 45, 45 and 10 bytes; empty text gives an empty
        // string.
        if (!out.empty())
            out += "\n ";
        out += "=?UTF-8?B?";
        base64(reinterpret_cast<const unsigned char*>(text.data() + at), n, out);
        out += "?=";
        at += n;
    }
    return out;
}

std::string full_name_from_gecos(const char* gecos, const char* login)
{
    std::string name;
    if (gecos == nullptr)
        return name;
    // With login "ann", "& Smith,Room 1" gives "Ann Smith". A login that does not begin with a
    // lowercase ASCII letter is put in unchanged.
    for (const char* c = gecos; *c != '\0' && *c != ','; c++) {
        if (*c == '&') {
            std::string cap = login;
            if (!cap.empty() && cap[0] >= 'a' && cap[0] <= 'z')
                cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
            name += cap;
        } else {
            name += *c;
        }
    }
    return name;
}

std::string mail_domain(const char* given, const char* mailname_path)
{
    if (given != nullptr && given[0] != '\0')
        return given;
    dos_file f;
    if (mailname_path != nullptr && dos_open(f, mailname_path, "r")) {
        // One byte more than is read, to leave room for the terminator set at line[n]. A file that
        // cannot be opened, or whose first line is blank, leads on to the host's name.
        char line[DOMAIN_MAX + 2] = {0};
        size_t n = dos_read_piece(f, line, DOMAIN_MAX + 1);
        dos_close(f);
        line[n] = '\0';
        std::string word = first_word(line);
        if (!word.empty())
            return word;
    }
    char host[DOMAIN_MAX + 1] = {0};
    if (this_host_name(host, sizeof host))
        return first_word(host);
    return "localhost";
}
