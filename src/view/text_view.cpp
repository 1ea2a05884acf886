#include "view/text_view.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/bulk.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "view/mail_stream.h"

namespace {

constexpr const char* FORWARDED = "[forwarded message]";
constexpr const char* NO_CONVERTER = "no HTML converter (install w3m or set MDMAIL_HTML)";
constexpr const char* DEFAULT_CONVERTER[] = {"w3m", "-dump", "-T", "text/html", "-I", "UTF-8",
                                             "-O", "UTF-8"};
// The fields a person reads, in the spelling shown.
constexpr const char* SHOWN_FIELDS[] = {"Date", "From", "To", "Cc", "Reply-To", "Subject"};

constexpr size_t CHUNK = 16 * 1024;
// A raw base64 line is checked whole up to this length; a longer one in
// parts of it.
constexpr size_t B64_LINE_MAX = 4096;
// Deeper nesting than this is shown as its part lines: nothing real nests
// so far, and the walk's stack stays small.
constexpr int MAX_DEPTH = 32;
// GMime keeps every part and the whole header block in memory: past these
// the parse is given no more, and the rest is shown as it stands. Real
// mail stays far below both.
constexpr int64_t MAX_DASH_LINES = 2000;
constexpr int64_t MAX_HEADER = 256 * 1024;

// How text whose bytes are not all UTF-8 is made UTF-8.
enum mend_mode {
    MEND_NONE,     // as it stands
    MEND_1252,     // a byte of no well-formed character read as windows-1252
    MEND_REPLACE,  // such a byte as U+FFFD: the text said it was UTF-8
};

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

// The UTF-8 of each byte above 127 read as windows-1252 (the superset of
// Latin-1 that mail readers assume for undeclared 8-bit text); U+FFFD for
// the five it leaves undefined.
const std::string& windows_1252(unsigned char b)
{
    static std::string table[128];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 128; i++) {
            char in = static_cast<char>(128 + i);
            gsize written = 0;
            char* out = g_convert(&in, 1, "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr);
            table[i] = out != nullptr && written > 0 ? std::string(out, written) : REPLACEMENT;
            g_free(out);
        }
        made = true;
    }
    return table[b - 128];
}

// The length of the well-formed UTF-8 character at p (n bytes there), 0
// when none begins there, -1 when the n bytes may begin one.
int utf8_length(const unsigned char* p, size_t n)
{
    unsigned char b = p[0];
    int len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF   ? 3
                         : b >= 0xF0 && b <= 0xF4   ? 4
                                                    : 0;
    if (len <= 1)
        return len;
    // The second byte's range rules out overlong forms, surrogates and
    // code points past U+10FFFF.
    unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90
                                                    : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F
                                                    : 0xBF;
    for (int i = 1; i < len; i++) {
        if (static_cast<size_t>(i) >= n)
            return -1;
        unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80)
            return 0;
    }
    return len;
}

// Makes text UTF-8 by its mode, a character at a time: a character split
// between two calls is held until the second.
class utf8_mender {
public:
    mend_mode mode() const { return mode_; }
    // Settles what is held first.
    void set_mode(mend_mode m, std::string& out)
    {
        settle(out);
        mode_ = m;
    }

    void put(const char* data, size_t n, std::string& out)
    {
        if (mode_ == MEND_NONE) {
            out.append(data, n);
            return;
        }
        for (size_t i = 0; i < n; i++) {
            held_[held_len_++] = static_cast<unsigned char>(data[i]);
            hand_on(false, out);
        }
    }

    // The end of the text: a character begun and not ended is none.
    void settle(std::string& out) { hand_on(true, out); }

private:
    void hand_on(bool settling, std::string& out)
    {
        while (held_len_ > 0) {
            int n = utf8_length(held_, held_len_);
            if (n < 0 && !settling)
                return;
            if (n > 0) {
                out.append(reinterpret_cast<const char*>(held_), static_cast<size_t>(n));
            } else {
                n = 1;
                out += mode_ == MEND_1252 ? windows_1252(held_[0]) : std::string(REPLACEMENT);
            }
            held_len_ -= static_cast<size_t>(n);
            std::memmove(held_, held_ + n, held_len_);
        }
    }

    mend_mode mode_ = MEND_NONE;
    unsigned char held_[4] = {};
    size_t held_len_ = 0;
};

// Cuts the bytes it is given into pieces and hands them on; remembers when
// the sink wants no more.
class piece_cutter {
public:
    piece_cutter(view_sink sink, void* context) : sink_(sink), context_(context) {}

    bool stopped() const { return stopped_; }
    void set_kind(view_kind k) { kind_ = k; }
    // Body text drops a carriage return before a line feed.
    void set_drop_cr(bool drop) { drop_cr_ = drop; }

    // Text from here on mended so (what is held of a character is
    // settled first).
    void set_mend(mend_mode m)
    {
        mended_.clear();
        mender_.set_mode(m, mended_);
        put_bytes(mended_.data(), mended_.size());
    }

    void put(const char* data, size_t n)
    {
        if (mender_.mode() == MEND_NONE) {
            put_bytes(data, n);
            return;
        }
        mended_.clear();
        mender_.put(data, n, mended_);
        put_bytes(mended_.data(), mended_.size());
    }
    void put(const std::string& s) { put(s.data(), s.size()); }

    // Ends the line that is open, if any.
    void end_line()
    {
        settle();
        if (pending_cr_ || len_ > 0)
            put_byte('\n');
    }

    // A whole line of its own.
    void line(const std::string& s)
    {
        end_line();
        put(s);
        put_byte('\n');
    }

    // Hands on what is left without a line end (a separator line stored
    // without one).
    void flush()
    {
        settle();
        if (pending_cr_) {
            pending_cr_ = false;
            append('\r');
        }
        cut_while_over();
        if (len_ > 0)
            emit(len_);
    }

private:
    void put_bytes(const char* data, size_t n)
    {
        for (size_t i = 0; i < n && !stopped_; i++)
            put_byte(data[i]);
    }

    void settle()
    {
        mended_.clear();
        mender_.settle(mended_);
        put_bytes(mended_.data(), mended_.size());
    }

    void put_byte(char c)
    {
        if (stopped_)
            return;
        if (pending_cr_) {
            pending_cr_ = false;
            if (c != '\n')
                append('\r');
        }
        if (c == '\r' && drop_cr_) {
            pending_cr_ = true;
            return;
        }
        if (c == '\n') {
            // The line feed counts towards the limit.
            while (len_ >= VIEW_PIECE_LIMIT && !stopped_)
                emit(whole_char_cut(buf_, len_, VIEW_PIECE_LIMIT));
            buf_[len_++] = '\n';
            emit(len_);
            return;
        }
        append(c);
    }

    void append(char c)
    {
        buf_[len_++] = c;
        // A cut at the limit looks at the few bytes past it.
        if (len_ == sizeof buf_)
            cut_while_over();
    }

    void cut_while_over()
    {
        while (len_ > VIEW_PIECE_LIMIT && !stopped_)
            emit(whole_char_cut(buf_, len_, VIEW_PIECE_LIMIT));
    }

    void emit(size_t n)
    {
        if (!stopped_) {
            view_piece p{buf_, n, kind_};
            if (!sink_(context_, p))
                stopped_ = true;
        }
        std::memmove(buf_, buf_ + n, len_ - n);
        len_ -= n;
        if (stopped_)
            len_ = 0;
    }

    view_sink sink_;
    void* context_;
    view_kind kind_ = VIEW_SEPARATOR;
    bool drop_cr_ = false;
    utf8_mender mender_;
    std::string mended_;
    bool pending_cr_ = false;
    bool stopped_ = false;
    char buf_[VIEW_PIECE_LIMIT + 4];
    size_t len_ = 0;
};

template <typename T>
struct gobject_ref {
    T* p = nullptr;
    gobject_ref() = default;
    explicit gobject_ref(T* v) : p(v) {}
    gobject_ref(const gobject_ref&) = delete;
    gobject_ref& operator=(const gobject_ref&) = delete;
    ~gobject_ref()
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};

struct gchar_ref {
    char* p = nullptr;
    explicit gchar_ref(char* v) : p(v) {}
    gchar_ref(const gchar_ref&) = delete;
    gchar_ref& operator=(const gchar_ref&) = delete;
    ~gchar_ref() { g_free(p); }
};

void start_gmime()
{
    static bool started = false;
    if (!started) {
        g_mime_init();
        started = true;
    }
}

// Control characters (a decoded line feed among them, and the C1 ones of
// U+0080 to U+009F) as blanks: a value is one line.
std::string one_line(const char* s)
{
    std::string out;
    for (const char* p = s != nullptr ? s : ""; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c == 0xC2 && static_cast<unsigned char>(p[1]) >= 0x80 &&
            static_cast<unsigned char>(p[1]) <= 0x9F) {
            out += ' ';
            p++;
        } else {
            out += c < 32 ? ' ' : *p;
        }
    }
    return out;
}

// A fold (a line end and the blanks after it) as one blank; the blanks
// around the value go.
std::string unfold(const char* raw)
{
    std::string out;
    const char* p = raw;
    while (*p != '\0') {
        if (*p == '\r' || *p == '\n') {
            while (*p == '\r' || *p == '\n')
                p++;
            while (*p == ' ' || *p == '\t')
                p++;
            out += ' ';
            continue;
        }
        out += *p++;
    }
    size_t b = out.find_first_not_of(" \t");
    size_t e = out.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

class message_walk {
public:
    message_walk(piece_cutter& out, const view_settings& settings, GMimeParserOptions* options,
                 GMimeStream* file)
        : out_(out), settings_(settings), options_(options), file_(file)
    {
        g_mime_parser_options_set_warning_callback(options, parse_warning, this);
    }

    // True when GMime left out a part it could not read (a header line
    // too long for it, say).
    bool lost() const { return lost_; }

    // Where GMime read fields: a dropped line's text runs to the next.
    void note_fields(GMimeObject* obj, int depth)
    {
        if (obj == nullptr || depth > MAX_DEPTH)
            return;
        GMimeHeaderList* list = g_mime_object_get_header_list(obj);
        int n = list != nullptr ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < n; i++)
            fields_.push_back(g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i)));
        if (GMIME_IS_MESSAGE(obj)) {
            note_fields(g_mime_message_get_mime_part(GMIME_MESSAGE(obj)), depth + 1);
        } else if (GMIME_IS_MESSAGE_PART(obj)) {
            note_fields(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))),
                        depth + 1);
        } else if (GMIME_IS_MULTIPART(obj)) {
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            for (int i = 0; i < g_mime_multipart_get_count(mp); i++)
                note_fields(g_mime_multipart_get_part(mp, i), depth + 1);
        }
        if (depth == 0)
            std::sort(fields_.begin(), fields_.end());
    }

    // The text GMime dropped before offset (a line in a header block that
    // is no field, which it skips): as it stands, where it was, up to the
    // next field or the content it heads (a block's empty line among it,
    // where that line ended the block).
    void dropped_lines(int64_t before)
    {
        while (next_dropped_ < dropped_.size() && dropped_[next_dropped_] < before &&
               !out_.stopped()) {
            int64_t at = dropped_[next_dropped_++];
            if (at < shown_to_)
                continue;
            int64_t until = before;
            auto field = std::upper_bound(fields_.begin(), fields_.end(), at);
            if (field != fields_.end())
                until = std::min(until, *field);
            if (next_dropped_ < dropped_.size())
                until = std::min(until, dropped_[next_dropped_]);
            bool one_line = until == INT64_MAX;
            gobject_ref<GMimeStream> text(
                g_mime_stream_substream(file_, at, one_line ? file_->bound_end : until));
            out_.set_drop_cr(true);
            char block[CHUNK];
            ssize_t got;
            bool ended = false;
            while (!ended && !out_.stopped() &&
                   (got = g_mime_stream_read(text.p, block, sizeof block)) > 0) {
                const void* lf = one_line ? std::memchr(block, '\n', static_cast<size_t>(got)) : nullptr;
                size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - block) + 1
                                            : static_cast<size_t>(got);
                out_.put(block, take);
                at += static_cast<int64_t>(take);
                ended = lf != nullptr;
            }
            out_.end_line();
            shown_to_ = at;
        }
    }

    // The furthest file offset that obj's parts hold, their header blocks
    // among them.
    static int64_t parsed_to(GMimeObject* obj, int depth)
    {
        int64_t to = -1;
        if (obj == nullptr || depth > MAX_DEPTH)
            return to;
        GMimeHeaderList* list = g_mime_object_get_header_list(obj);
        int n = list != nullptr ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < n; i++) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            const char* raw = g_mime_header_get_raw_value(h);
            to = std::max(to, g_mime_header_get_offset(h) +
                                  static_cast<int64_t>(std::strlen(g_mime_header_get_name(h)) + 1 +
                                                       (raw != nullptr ? std::strlen(raw) : 0)));
        }
        if (GMIME_IS_MESSAGE_PART(obj)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
            return std::max(to, inner != nullptr ? parsed_to(GMIME_OBJECT(inner), depth + 1) : to);
        }
        if (GMIME_IS_MESSAGE(obj)) {
            return std::max(to, parsed_to(g_mime_message_get_mime_part(GMIME_MESSAGE(obj)), depth + 1));
        }
        if (GMIME_IS_MULTIPART(obj)) {
            GMimeMultipart* mp = GMIME_MULTIPART(obj);
            for (int i = 0; i < g_mime_multipart_get_count(mp); i++)
                to = std::max(to, parsed_to(g_mime_multipart_get_part(mp, i), depth + 1));
            return to;
        }
        if (GMIME_IS_PART(obj)) {
            GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
            GMimeStream* raw = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
            if (raw != nullptr)
                to = std::max(to, raw->bound_end);
        }
        return to;
    }

    void header_block(GMimeObject* message)
    {
        GMimeHeaderList* list = g_mime_object_get_header_list(message);
        int n = list != nullptr ? g_mime_header_list_get_count(list) : 0;
        for (int i = 0; i < n && !out_.stopped(); i++) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            const char* name = g_mime_header_get_name(h);
            for (const char* field : SHOWN_FIELDS) {
                if (g_ascii_strcasecmp(name, field) != 0)
                    continue;
                std::string value = unfold(g_mime_header_get_raw_value(h));
                gchar_ref decoded(g_mime_utils_header_decode_text(options_, value.c_str()));
                out_.line(std::string(field) + ": " + one_line(decoded.p));
                break;
            }
        }
        out_.line("");
    }

    void body(GMimeObject* obj, int depth)
    {
        if (out_.stopped() || obj == nullptr)
            return;
        if (GMIME_IS_MESSAGE_PART(obj)) {
            part_number_++;
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
            out_.line(FORWARDED);
            if (inner == nullptr) {
                // Nothing in it: an empty header block, as every one ends.
                out_.line("");
                return;
            }
            header_block(GMIME_OBJECT(inner));
            if (depth < MAX_DEPTH)
                body(g_mime_message_get_mime_part(inner), depth + 1);
            return;
        }
        if (GMIME_IS_MULTIPART(obj)) {
            multipart(GMIME_MULTIPART(obj), depth);
            return;
        }
        if (GMIME_IS_PART(obj)) {
            part_number_++;
            GMimePart* part = GMIME_PART(obj);
            GMimeDataWrapper* content = g_mime_part_get_content(part);
            GMimeStream* raw = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
            dropped_lines(raw != nullptr ? raw->bound_start : INT64_MAX);
            if (is_type(obj, "text", "plain") && !attachment(obj))
                text(part);
            else if (is_type(obj, "text", "html") && !attachment(obj))
                html(part);
            else
                part_line(part);
        }
    }

private:
    static void parse_warning(gint64 offset, GMimeParserWarning code, const gchar*, gpointer data)
    {
        auto* self = static_cast<message_walk*>(data);
        if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset >= 0)
            self->dropped_.push_back(offset);
        else if (code == GMIME_WARN_TRUNCATED_MESSAGE || code == GMIME_WARN_MALFORMED_MESSAGE)
            self->lost_ = true;
    }

    // No Content-Type, or one GMime could not read ("text" with no
    // subtype, say, which it takes for application/octet-stream): text/plain.
    static bool plain_by_default(GMimeObject* obj)
    {
        GMimeContentType* ct = g_mime_object_get_content_type(obj);
        if (ct == nullptr)
            return true;
        if (g_mime_content_type_is_type(ct, "application", "octet-stream") == 0)
            return false;
        const char* raw = g_mime_object_get_header(obj, "Content-Type");
        if (raw == nullptr)
            return false;
        std::string named = unfold(raw);
        named = named.substr(0, named.find(';'));
        named = unfold(named.c_str());
        return g_ascii_strcasecmp(named.c_str(), "application/octet-stream") != 0;
    }

    static bool is_type(GMimeObject* obj, const char* type, const char* subtype)
    {
        if (plain_by_default(obj))
            return std::strcmp(type, "text") == 0 && std::strcmp(subtype, "plain") == 0;
        return g_mime_content_type_is_type(g_mime_object_get_content_type(obj), type, subtype) != 0;
    }

    static bool attachment(GMimeObject* obj)
    {
        GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
        return d != nullptr && g_mime_content_disposition_is_attachment(d) != 0;
    }

    void multipart(GMimeMultipart* mp, int depth)
    {
        int n = g_mime_multipart_get_count(mp);
        GMimeObject* self = GMIME_OBJECT(mp);
        if (n == 0) {
            // No boundary found (or none named): its text is all it has.
            for (const char* text : {g_mime_multipart_get_prologue(mp), g_mime_multipart_get_epilogue(mp)}) {
                if (text != nullptr) {
                    out_.set_drop_cr(true);
                    out_.put(text, std::strlen(text));
                    out_.end_line();
                }
            }
            return;
        }
        if (depth >= MAX_DEPTH) {
            for (int i = 0; i < n; i++) {
                GMimeObject* child = g_mime_multipart_get_part(mp, i);
                if (GMIME_IS_PART(child)) {
                    part_number_++;
                    part_line(GMIME_PART(child));
                }
            }
            return;
        }
        if (is_type(self, "multipart", "alternative")) {
            GMimeObject* chosen = nullptr;
            for (const char* subtype : {"plain", "html"}) {
                for (int i = 0; i < n && chosen == nullptr; i++) {
                    GMimeObject* child = g_mime_multipart_get_part(mp, i);
                    if (GMIME_IS_PART(child) && is_type(child, "text", subtype))
                        chosen = child;
                }
                if (chosen != nullptr)
                    break;
            }
            if (chosen != nullptr) {
                part_number_++;
                if (is_type(chosen, "text", "plain"))
                    text(GMIME_PART(chosen));
                else
                    html(GMIME_PART(chosen));
                return;
            }
            // Neither: every alternative as a part of its own.
        }
        bool has_plain = false;
        for (int i = 0; i < n; i++) {
            GMimeObject* child = g_mime_multipart_get_part(mp, i);
            if (GMIME_IS_PART(child) && is_type(child, "text", "plain") && !attachment(child))
                has_plain = true;
        }
        for (int i = 0; i < n && !out_.stopped(); i++) {
            GMimeObject* child = g_mime_multipart_get_part(mp, i);
            if (GMIME_IS_PART(child) && is_type(child, "text", "html") && has_plain) {
                part_number_++;
                part_line(GMIME_PART(child));
            } else {
                body(child, depth + 1);
            }
        }
    }

    // "[part N: " and the rest.
    void note(const std::string& what) { out_.line("[part " + std::to_string(part_number_) + ": " + what + "]"); }

    static std::string mime_type(GMimeObject* obj)
    {
        if (plain_by_default(obj))
            return "text/plain";
        gchar_ref t(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj)));
        return one_line(t.p);
    }

    void part_line(GMimePart* part)
    {
        GMimeObject* obj = GMIME_OBJECT(part);
        std::string what = mime_type(obj);
        const char* name = g_mime_part_get_filename(part);
        if (name != nullptr && name[0] != '\0')
            what += ": " + one_line(name);
        what += (name != nullptr && name[0] != '\0') ? ", " : ": ";
        what += std::to_string(decoded_size(part)) + " bytes";
        note(what);
    }

    // Base64 carries 3 bytes in every 4 letters of its alphabet: counted,
    // not decoded. 7bit, 8bit and binary are their own size. The others
    // are decoded into nothing by GMime, a block at a time.
    static int64_t decoded_size(GMimePart* part)
    {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        if (content == nullptr)
            return 0;
        GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        if (raw != nullptr && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
            encoding != GMIME_CONTENT_ENCODING_UUENCODE) {
            bool base64 = encoding == GMIME_CONTENT_ENCODING_BASE64;
            g_mime_stream_reset(raw);
            char block[CHUNK];
            ssize_t got;
            int64_t count = 0;
            while ((got = g_mime_stream_read(raw, block, sizeof block)) > 0)
                count += base64 ? base64_letters(block, static_cast<size_t>(got)) : got;
            return base64 ? count / 4 * 3 + (count % 4 == 0 ? 0 : count % 4 - 1) : count;
        }
        gobject_ref<GMimeStream> null(g_mime_stream_null_new());
        ssize_t n = g_mime_data_wrapper_write_to_stream(content, null.p);
        return n < 0 ? 0 : static_cast<int64_t>(n);
    }

    // The encoding GMime undoes; DEFAULT when the part names one it does
    // not know.
    static bool unknown_encoding(GMimePart* part)
    {
        if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_DEFAULT)
            return false;
        const char* named = g_mime_object_get_header(GMIME_OBJECT(part), "Content-Transfer-Encoding");
        return named != nullptr;
    }

    // The transfer decoder and charset converter, one after the other, to
    // the screen's pieces or a file.
    struct chain {
        GMimeFilter* basic;
        GMimeFilter* convert;
        message_walk& walk;
        dos_file* to;
        char copy[CHUNK];

        void feed(const char* in, size_t n) { run(in, n, false); }
        void complete() { run("", 0, true); }

        void run(const char* in, size_t n, bool last)
        {
            while (n > 0 || last) {
                size_t take = n < sizeof copy ? n : sizeof copy;
                std::memcpy(copy, in, take);
                char* data = copy;
                size_t len = take;
                size_t prespace = 0;
                for (GMimeFilter* f : {basic, convert}) {
                    if (f == nullptr)
                        continue;
                    char* o = nullptr;
                    size_t olen = 0, opre = 0;
                    if (last && take == n)
                        g_mime_filter_complete(f, data, len, prespace, &o, &olen, &opre);
                    else
                        g_mime_filter_filter(f, data, len, prespace, &o, &olen, &opre);
                    data = o;
                    len = olen;
                    prespace = opre;
                }
                as_stored(data, len);
                in += take;
                n -= take;
                if (last && n == 0)
                    break;
            }
        }

        void as_stored(const char* data, size_t len)
        {
            if (len == 0)
                return;
            if (to != nullptr) {
                mended.clear();
                mender.put(data, len, mended);
                write(mended.data(), mended.size());
            } else {
                walk.out_.put(data, len);
            }
        }

        void write(const char* data, size_t len)
        {
            if (to != nullptr && len > 0 && !walk.to_failed_ && !dos_write(*to, data, len))
                walk.to_failed_ = true;
        }

        // What goes to the file is mended here; the screen's pieces mend
        // their own.
        utf8_mender mender;
        std::string mended;
    };

    // Runs the part's content through its transfer decoding and charset
    // conversion to out, or to the file to when given. Shown as it stands
    // from a base64 line that does not decode, and wholly when the
    // encoding is unknown. A missing end boundary fails only at the end:
    // the last part runs to there.
    void decode(GMimePart* part, dos_file* to, bool note_charset)
    {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        if (content == nullptr)
            return;
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        if (raw == nullptr)
            return;
        g_mime_stream_reset(raw);
        bool as_stored = unknown_encoding(part);
        GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);

        gobject_ref<GMimeFilter> basic;
        if (!as_stored && (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                           encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                           encoding == GMIME_CONTENT_ENCODING_UUENCODE))
            basic.p = g_mime_filter_basic_new(encoding, FALSE);

        gobject_ref<GMimeFilter> convert;
        mend_mode mend = MEND_1252;
        if (!as_stored) {
            GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
            const char* charset = ct != nullptr ? g_mime_content_type_get_parameter(ct, "charset")
                                                : nullptr;
            if (charset != nullptr && g_ascii_strcasecmp(charset, "utf-8") == 0) {
                mend = MEND_REPLACE;
            } else if (charset != nullptr && charset[0] != '\0' &&
                       g_ascii_strcasecmp(charset, "us-ascii") != 0) {
                convert.p = g_mime_filter_charset_new(charset, "UTF-8");
                if (convert.p == nullptr) {
                    mend = MEND_NONE;
                    if (note_charset)
                        out_.line("[charset " + one_line(charset) + ": shown as it stands]");
                }
            }
        }

        chain c{basic.p, convert.p, *this, to, {}, {}, {}};
        c.mender.set_mode(mend, c.mended);
        if (to == nullptr)
            out_.set_mend(mend);
        decode_with(raw, encoding, c);
        c.mended.clear();
        c.mender.settle(c.mended);
        c.write(c.mended.data(), c.mended.size());
        out_.set_mend(MEND_1252);
    }

    void decode_with(GMimeStream* raw, GMimeContentEncoding encoding, chain& c)
    {
        bool check_base64 = c.basic != nullptr && encoding == GMIME_CONTENT_ENCODING_BASE64;
        std::string line;
        char block[CHUNK];
        ssize_t got;
        bool broken = false;
        while (!broken && !out_.stopped() &&
               (got = g_mime_stream_read(raw, block, sizeof block)) > 0) {
            if (!check_base64) {
                c.feed(block, static_cast<size_t>(got));
                continue;
            }
            for (ssize_t i = 0; i < got && !broken; i++) {
                line += block[i];
                if (block[i] != '\n' && line.size() < B64_LINE_MAX)
                    continue;
                if (base64_line(line)) {
                    c.feed(line.data(), line.size());
                    line.clear();
                    continue;
                }
                broken = true;
                c.complete();
                out_.end_line();
                c.as_stored(line.data(), line.size());
                c.as_stored(block + i + 1, static_cast<size_t>(got - i - 1));
            }
        }
        if (broken) {
            while (!out_.stopped() && (got = g_mime_stream_read(raw, block, sizeof block)) > 0)
                c.as_stored(block, static_cast<size_t>(got));
        } else {
            if (!line.empty()) {
                if (base64_line(line)) {
                    c.feed(line.data(), line.size());
                } else {
                    c.complete();
                    out_.end_line();
                    c.as_stored(line.data(), line.size());
                    line.clear();
                }
            }
            c.complete();
        }
    }

    static bool base64_letter(unsigned char c)
    {
        return static_cast<unsigned char>(c - 'A') < 26 || static_cast<unsigned char>(c - 'a') < 26 ||
               static_cast<unsigned char>(c - '0') < 10 || c == '+' || c == '/';
    }

    // In runs of a fixed length, which the compiler turns into vector
    // compares: an attachment's size must cost about one read of it.
    static int64_t base64_letters(const char* data, size_t len)
    {
        constexpr size_t RUN = 64;
        int64_t n = 0;
        size_t i = 0;
        for (; i + RUN <= len; i += RUN) {
            unsigned char k = 0;
            for (size_t j = 0; j < RUN; j++) {
                auto c = static_cast<unsigned char>(data[i + j]);
                k = static_cast<unsigned char>(
                    k + ((static_cast<unsigned char>(c - 'A') < 26) |
                         (static_cast<unsigned char>(c - 'a') < 26) |
                         (static_cast<unsigned char>(c - '0') < 10) | (c == '+') | (c == '/')));
            }
            n += k;
        }
        for (; i < len; i++)
            n += base64_letter(static_cast<unsigned char>(data[i])) ? 1 : 0;
        return n;
    }

    static bool base64_line(const std::string& line)
    {
        for (char ch : line) {
            unsigned char b = static_cast<unsigned char>(ch);
            if (!(g_ascii_isalnum(b) || b == '+' || b == '/' || b == '=' || b == ' ' ||
                  b == '\t' || b == '\r' || b == '\n'))
                return false;
        }
        return true;
    }

    void text(GMimePart* part)
    {
        out_.set_drop_cr(true);
        decode(part, nullptr, true);
        out_.end_line();
    }

    void html(GMimePart* part)
    {
        std::vector<char*> argv;
        for (const std::string& w : settings_.converter)
            argv.push_back(const_cast<char*>(w.c_str()));
        if (argv.empty()) {
            note("text/html: " + std::string(NO_CONVERTER));
            return;
        }
        argv.push_back(nullptr);
        dos_file in, result;
        if (!open_scratch(in) || !open_scratch(result)) {
            note(std::string("text/html: ") + std::strerror(errno));
            dos_close(in);
            dos_close(result);
            return;
        }
        to_failed_ = false;
        decode(part, &in, false);
        if (to_failed_) {
            note(std::string("text/html: ") + std::strerror(errno));
            dos_close(in);
            dos_close(result);
            return;
        }
        converter_stop stop = CONVERTER_ENDED;
        int status = run_converter(argv[0], argv.data(), in, result,
                                   settings_.converter_output_limit, settings_.converter_seconds,
                                   stop);
        int err = errno;
        dos_close(in);
        if (status < 0) {
            dos_close(result);
            if (err == ENOENT && settings_.converter_is_default)
                note("text/html: " + std::string(NO_CONVERTER));
            else
                note("text/html: " + settings_.converter[0] + ": " + std::strerror(err));
            return;
        }
        out_.set_drop_cr(true);
        char block[CHUNK];
        int64_t left = settings_.converter_output_limit;
        int64_t at = 0;
        int64_t got;
        while (left > 0 && !out_.stopped() &&
               (got = dos_read_block(result, at, block,
                                     static_cast<size_t>(left < static_cast<int64_t>(sizeof block)
                                                             ? left
                                                             : static_cast<int64_t>(sizeof block)))) > 0) {
            out_.put(block, static_cast<size_t>(got));
            at += got;
            left -= got;
        }
        dos_close(result);
        out_.end_line();
        if (stop == CONVERTER_TOO_SLOW)
            note("text/html: " + settings_.converter[0] + " stopped after " +
                 std::to_string(settings_.converter_seconds) + " seconds");
        else if (stop == CONVERTER_TOO_LONG)
            note("text/html: " + settings_.converter[0] + " output cut at " +
                 std::to_string(settings_.converter_output_limit) + " bytes");
        else if (status != 0)
            note("text/html: " + settings_.converter[0] + " ended with status " +
                 std::to_string(status));
    }

    piece_cutter& out_;
    const view_settings& settings_;
    GMimeParserOptions* options_;
    GMimeStream* file_;
    std::vector<int64_t> dropped_;
    std::vector<int64_t> fields_;
    size_t next_dropped_ = 0;
    int64_t shown_to_ = -1;
    bool lost_ = false;
    int part_number_ = 0;
    bool to_failed_ = false;
};

bool collect(void* context, const view_piece& p)
{
    auto* r = static_cast<view_result*>(context);
    r->pieces.emplace_back(p.data, p.len);
    r->kinds.push_back(p.kind);
    return true;
}

}  // namespace

view_settings view_settings_from_environment()
{
    view_settings s;
    const char* named = std::getenv("MDMAIL_HTML");
    if (named != nullptr && named[0] != '\0') {
        s.converter_is_default = false;
        std::string word;
        for (const char* p = named;; p++) {
            if (*p == ' ' || *p == '\t' || *p == '\0') {
                if (!word.empty())
                    s.converter.push_back(word);
                word.clear();
                if (*p == '\0')
                    break;
            } else {
                word += *p;
            }
        }
    } else {
        for (const char* w : DEFAULT_CONVERTER)
            s.converter.emplace_back(w);
    }
    return s;
}

bool view_message(int fd, int64_t begin, int64_t end, const view_settings& settings,
                  view_sink sink, void* context)
{
    start_gmime();
    piece_cutter out(sink, context);
    if (end < begin)
        end = begin;
    gobject_ref<GMimeStream> file(mail_stream_new(fd, begin, end));

    // The separator line, as stored.
    char block[CHUNK];
    int64_t at = begin;
    bool line_done = false;
    while (!line_done && !out.stopped() && at < end) {
        ssize_t got = g_mime_stream_read(file.p, block, sizeof block);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        const char* lf = static_cast<const char*>(std::memchr(block, '\n', static_cast<size_t>(got)));
        size_t take = lf != nullptr ? static_cast<size_t>(lf - block) + 1 : static_cast<size_t>(got);
        out.put(block, take);
        at += static_cast<int64_t>(take);
        line_done = lf != nullptr;
    }
    out.flush();
    if (out.stopped() || at >= end)
        return true;
    out.set_mend(MEND_1252);

    gobject_ref<GMimeStream> rest(g_mime_stream_substream(file.p, at, end));
    mail_stream_bound_parse(rest.p, MAX_DASH_LINES, MAX_HEADER);
    gobject_ref<GMimeParser> parser(g_mime_parser_new_with_stream(rest.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.p, TRUE);
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Raw 8-bit header text as the body's undeclared text is read.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    message_walk walk(out, settings, options, file.p);
    gobject_ref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, options));
    int64_t as_stored_from = mail_stream_cut_at(rest.p);
    if (message.p != nullptr) {
        out.set_kind(VIEW_HEADER);
        walk.header_block(GMIME_OBJECT(message.p));
        out.set_kind(VIEW_BODY);
        GMimeObject* top = g_mime_message_get_mime_part(message.p);
        walk.note_fields(GMIME_OBJECT(message.p), 0);
        walk.body(top, 0);
        walk.dropped_lines(as_stored_from >= 0 ? as_stored_from : end);
        // A part GMime left out: as it stands, from the end of the last it
        // kept.
        int64_t kept = message_walk::parsed_to(GMIME_OBJECT(message.p), 0);
        if (walk.lost() && kept >= at && (as_stored_from < 0 || kept < as_stored_from)) {
            // The line end there belongs to the boundary after it.
            char two[2] = {};
            g_mime_stream_seek(file.p, kept, GMIME_STREAM_SEEK_SET);
            ssize_t got = g_mime_stream_read(file.p, two, sizeof two);
            if (got >= 1 && two[0] == '\n')
                kept += 1;
            else if (got == 2 && two[0] == '\r' && two[1] == '\n')
                kept += 2;
            as_stored_from = kept;
        }
    } else {
        as_stored_from = at;
    }
    g_mime_parser_options_free(options);
    out.set_kind(VIEW_BODY);
    out.end_line();
    if (as_stored_from >= 0 && !out.stopped()) {
        // What the parse was not given, or could not take: as it stands.
        out.set_drop_cr(true);
        gobject_ref<GMimeStream> tail(g_mime_stream_substream(file.p, as_stored_from, end));
        ssize_t got;
        while (!out.stopped() && (got = g_mime_stream_read(tail.p, block, sizeof block)) > 0)
            out.put(block, static_cast<size_t>(got));
        out.end_line();
    }
    int err = 0;
    if (mail_stream_failed(file.p, err)) {
        errno = err;
        return false;
    }
    return true;
}

bool view_message(const dos_file& f, int64_t begin, int64_t end, const view_settings& settings,
                  view_sink sink, void* context)
{
    return view_message(dos_fd(f), begin, end, settings, sink, context);
}

view_result view_pieces(int fd, int64_t begin, int64_t end, const view_settings& settings)
{
    view_result r;
    r.ok = view_message(fd, begin, end, settings, collect, &r);
    return r;
}
