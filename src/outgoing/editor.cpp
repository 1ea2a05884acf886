#include "outgoing/editor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/spawn.h"
#include "store/paths.h"

namespace {

// The editor when EDITOR is unset: the one every DOS has.
constexpr const char* DEFAULT_EDITOR = "edlin";
constexpr const char* NO_EDITPAR_NOTICE = "The environment variable EDITPAR is not set!\n";
constexpr const char* EMPTY_EDITOR = "EDITOR is empty: set it to your editor's name, e.g. EDITOR=vi";
constexpr const char* NO_EDITOR_NOTICE =
    "The environment variable EDITOR was not set! - Using EDLIN!\n";
// EDITPAR is handed to no formatter as it stands: anything but one integer
// conversion could read arguments that are not there. The line keeps its
// wording, which users may know.
constexpr const char* EDITPAR_IGNORED =
    "EDITPAR: not a template with one %d conversion, ignored";

constexpr size_t LINE_PARAM_SIZE = 20;

// EDITOR split at blanks into the program's name and its first arguments,
// as Linux users set it ("vim -u NONE"); no shell and no quoting, so nothing
// in it can start anything else. At most this many words and bytes.
constexpr size_t EDITOR_WORDS = 32;
struct editor_words {
    char text[PATH_BUF];
    char* argv[EDITOR_WORDS + 3];  // the words, the line parameter, msgtmp, NULL
    size_t count = 0;
};

// False (errno E2BIG) when the value is too long or has too many words.
bool split_editor(const char* value, editor_words& w)
{
    if (std::strlen(value) >= sizeof w.text) {
        errno = E2BIG;
        return false;
    }
    std::strcpy(w.text, value);
    w.count = 0;
    char* p = w.text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (*p == '\0')
            break;
        if (w.count == EDITOR_WORDS) {
            errno = E2BIG;
            return false;
        }
        w.argv[w.count++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
    }
    // A value of blanks alone names the empty program, as an empty one does.
    if (w.count == 0)
        w.argv[w.count++] = w.text;
    return true;
}

// The program's name in EDITOR: what a failure to start it names.
void editor_name(const char* value, char* out, size_t outsize)
{
    editor_words w;
    if (split_editor(value, w))
        copy_cut(out, outsize, w.argv[0]);
    else
        copy_cut(out, outsize, value);
}

// Starts the editor on the quote file and waits; its result as run_program
// gives it.
int start_editor(int count)
{
    const char* editpar = std::getenv("EDITPAR");
    const char* editor = std::getenv("EDITOR");
    char quote_arg[16];
    copy_cut(quote_arg, sizeof quote_arg, quote_file);
    char line_param[LINE_PARAM_SIZE];

    if (!editor) {
        screen_puts(NO_EDITOR_NOTICE);
        char name[16];
        copy_cut(name, sizeof name, DEFAULT_EDITOR);
        char* argv[] = {name, quote_arg, nullptr};
        return run_program(DEFAULT_EDITOR, argv);
    }

    if (!editpar)
        screen_puts(NO_EDITPAR_NOTICE);
    editor_words words;
    if (!split_editor(editor, words))
        return -1;
    size_t n = words.count;
    if (editpar && count > 0) {
        if (format_editpar(editpar, count, line_param, sizeof line_param))
            words.argv[n++] = line_param;
        else
            warning("%s", EDITPAR_IGNORED);
    }
    words.argv[n++] = quote_arg;
    words.argv[n] = nullptr;
    return run_program(words.argv[0], words.argv);
}

}  // namespace

int run_editor(int count)
{
    // An editor that never started (EDITOR unset gives edlin, which Linux
    // lacks) would otherwise pass in silence, straight to the question.
    int result = start_editor(count);
    if (result < 0) {
        int err = errno;
        const char* editor = std::getenv("EDITOR");
        char name[PATH_BUF];
        editor_name(editor ? editor : DEFAULT_EDITOR, name, sizeof name);
        // An empty name would read as a program called ": not found".
        if (name[0] == '\0')
            warning("%s", EMPTY_EDITOR);
        else
            warning("%s: %s; set EDITOR", name, err == ENOENT ? "not found" : std::strerror(err));
    }
    return result;
}

namespace {

// Appends c to out unless it is full; the result is cut, never overrun.
void append_cut(char* out, size_t outsize, size_t& len, char c)
{
    if (len + 1 < outsize)
        out[len++] = c;
}

constexpr const char* EDITPAR_FLAGS = "-+ 0#";
// The integer conversions: the count is their one argument.
constexpr const char* EDITPAR_CONVERSIONS = "diuxXo";

// One conversion as printf makes it: flags, a decimal width, the letter.
struct conversion {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    size_t width = 0;
    char letter = 'd';
};

// Reads the conversion after a '%' at p; p is left on its letter. False when
// it is not one we format.
bool parse_conversion(const char*& p, size_t width_cap, conversion& c)
{
    for (; *p != '\0' && std::strchr(EDITPAR_FLAGS, *p); p++) {
        if (*p == '-') c.left = true;
        else if (*p == '0') c.zero = true;
        else if (*p == '+') c.plus = true;
        else if (*p == ' ') c.space = true;
        else c.alternate = true;
    }
    // A width that pads past the cut gives the same text whatever its size:
    // it is held at the cap, never stopped short of the digits that follow.
    for (; *p >= '0' && *p <= '9'; p++) {
        c.width = c.width * 10 + static_cast<size_t>(*p - '0');
        if (c.width > width_cap)
            c.width = width_cap;
    }
    if (*p == '\0' || !std::strchr(EDITPAR_CONVERSIONS, *p))
        return false;
    c.letter = *p;
    return true;
}

void put_number(const conversion& c, int count, char* out, size_t outsize, size_t& len)
{
    bool is_signed = c.letter == 'd' || c.letter == 'i';
    unsigned base = c.letter == 'o' ? 8 : ((c.letter == 'x' || c.letter == 'X') ? 16 : 10);
    const char* glyphs = c.letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // An unsigned conversion takes the count's bits as they are, as printf does.
    unsigned long magnitude = static_cast<unsigned>(count);
    if (is_signed && count < 0)
        magnitude = 0ul - static_cast<unsigned long>(static_cast<long>(count));

    char digits[24];
    size_t ndigits = 0;
    do {
        digits[ndigits++] = glyphs[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);

    char prefix[3] = {0};
    if (is_signed && count < 0)
        prefix[0] = '-';
    else if (is_signed && c.plus)
        prefix[0] = '+';
    else if (is_signed && c.space)
        prefix[0] = ' ';
    else if (c.alternate && base == 16 && count != 0) {
        prefix[0] = '0';
        prefix[1] = c.letter;
    }
    // The alternate octal form begins with a zero digit.
    if (c.alternate && base == 8 && digits[ndigits - 1] != '0')
        digits[ndigits++] = '0';

    size_t body = ndigits + std::strlen(prefix);
    size_t pad = c.width > body ? c.width - body : 0;
    if (!c.left && !c.zero)
        for (; pad > 0; pad--)
            append_cut(out, outsize, len, ' ');
    for (const char* q = prefix; *q; q++)
        append_cut(out, outsize, len, *q);
    if (!c.left)
        for (; pad > 0; pad--)
            append_cut(out, outsize, len, '0');
    while (ndigits > 0)
        append_cut(out, outsize, len, digits[--ndigits]);
    for (; pad > 0; pad--)
        append_cut(out, outsize, len, ' ');
}

}  // namespace

bool format_editpar(const char* templ, int count, char* out, size_t outsize)
{
    if (outsize == 0)
        return false;
    out[0] = '\0';

    // First pass: at most one conversion, and nothing a formatter could take
    // for a second argument. A template without one is plain text.
    int conversions = 0;
    for (const char* p = templ; *p != '\0'; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        conversion c;
        if (!parse_conversion(p, outsize + sizeof "-2147483648", c))
            return false;
        conversions++;
    }
    if (conversions > 1)
        return false;

    // Second pass: the text, with the count put in as printf would.
    size_t len = 0;
    for (const char* p = templ; *p != '\0'; p++) {
        if (*p != '%') {
            append_cut(out, outsize, len, *p);
            continue;
        }
        p++;
        if (*p == '%') {
            append_cut(out, outsize, len, '%');
            continue;
        }
        conversion c;
        parse_conversion(p, outsize + sizeof "-2147483648", c);
        put_number(c, count, out, outsize, len);
    }
    out[len] = '\0';
    return true;
}
