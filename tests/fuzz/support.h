// Helpers shared by the fuzz targets: a private scratch folder, whole-file
// writes, the screen caught in memory, the keyboard fed from a file, and the
// plain models of how mdmail reads a file in pieces.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/utf8.h"

namespace fuzz {

// The folder the fuzzer was started in: its corpus and crash paths may be
// relative to it.
inline const std::string& start_folder()
{
    static std::string dir = [] {
        char buf[4096];
        return std::string(::getcwd(buf, sizeof buf) ? buf : "/");
    }();
    return dir;
}

// Ends the run as a crash, so the fuzzer keeps the input that did it.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "")
{
    if (::chdir(start_folder().c_str()) != 0) {
    }
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  ");
        for (unsigned char c : detail) {
            if (c >= 32 && c < 127 && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", c);
        }
        std::fputc('\n', stderr);
    }
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = "")
{
    if (!ok)
        fail(what, detail);
}

inline void check_equal(const std::string& got, const std::string& want, const char* what)
{
    if (got != want)
        fail(what, "got:  " + got + "\n  want: " + want);
}

// A folder of its own for the whole fuzzing process, removed at its end.
inline const std::string& scratch()
{
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/mdmail-fuzz-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            fail("mkdtemp");
        static std::string made(buf.data());
        std::atexit([] {
            std::string cmd = "rm -rf '" + made + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        });
        return made;
    }();
    return dir;
}

inline std::string at(const std::string& name) { return scratch() + "/" + name; }

// Working files such as "msgtmp" live in the current folder: the scratch
// folder for the life of this object, the start folder again after it.
class in_scratch {
public:
    in_scratch()
    {
        start_folder();
        if (::chdir(scratch().c_str()) != 0)
            fail("chdir to the scratch folder");
    }
    ~in_scratch()
    {
        if (::chdir(start_folder().c_str()) != 0)
            fail("chdir back");
    }
    in_scratch(const in_scratch&) = delete;
    in_scratch& operator=(const in_scratch&) = delete;
};

inline void write_file(const std::string& path, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open for writing", path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        check(n > 0, "write", path);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline std::string read_file(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The screen (standard output) caught in memory while it lives.
class screen_catcher {
public:
    screen_catcher()
    {
        std::fflush(stdout);
        mem_ = ::open_memstream(&buf_, &len_);
        check(mem_ != nullptr, "open_memstream");
        saved_ = stdout;
        stdout = mem_;
    }
    ~screen_catcher() { release(); }
    screen_catcher(const screen_catcher&) = delete;
    screen_catcher& operator=(const screen_catcher&) = delete;

    // Everything written so far; the screen is back to normal afterwards.
    std::string text()
    {
        release();
        return caught_;
    }

private:
    void release()
    {
        if (mem_ == nullptr)
            return;
        std::fflush(mem_);
        stdout = saved_;
        std::fclose(mem_);
        mem_ = nullptr;
        caught_.assign(buf_, len_);
        std::free(buf_);
        buf_ = nullptr;
    }
    FILE* mem_ = nullptr;
    FILE* saved_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::string caught_;
};

// Makes the keyboard (standard input) read the given bytes, then its end.
inline void feed_keyboard(const std::string& bytes)
{
    std::string path = at("keyboard");
    write_file(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open keyboard");
    check(::dup2(fd, STDIN_FILENO) == STDIN_FILENO, "dup2 keyboard");
    ::close(fd);
}

// The bytes a text-mode read yields: a carriage return before a line feed
// dropped, the end at the first Ctrl-Z.
inline std::string text_mode(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        if (c == '\x1a')
            break;
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        out += c;
    }
    return out;
}

// The pieces of a stream read at most limit bytes at a time, each ending
// after a line feed when one comes sooner.
inline std::vector<std::string> pieces(const std::string& stream, size_t limit)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < stream.size()) {
        size_t end = i;
        while (end < stream.size() && end - i < limit) {
            if (stream[end++] == '\n')
                break;
        }
        out.push_back(stream.substr(i, end - i));
        i = end;
    }
    return out;
}

// The one piece that a read at offset at would give.
inline std::string piece_at(const std::string& stream, size_t at, size_t limit)
{
    size_t end = at;
    while (end < stream.size() && end - at < limit) {
        if (stream[end++] == '\n')
            break;
    }
    return stream.substr(at, end - at);
}

// The same read with whole characters: a piece that would end inside a
// well-formed UTF-8 character ends before it.
inline std::vector<std::string> text_pieces(const std::string& stream, size_t limit)
{
    return test_support::text_pieces(stream, limit);
}

inline std::string text_piece_at(const std::string& stream, size_t at, size_t limit)
{
    return stream.substr(at, test_support::whole_prefix(stream, at, limit, true));
}

// The piece as C text: up to its first NUL byte.
inline std::string c_text(const std::string& piece) { return std::string(piece.c_str()); }

inline bool begins_with(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && s.compare(0, n, prefix) == 0;
}

// The reply capture's table applied to one piece (after the separator
// line): the fields as text, cut at whole characters.
struct capture_model {
    std::string reply_address, sender_text, reply_subject;

    void apply(const std::string& piece)
    {
        const size_t cut = 119;
        std::string text = c_text(piece);
        auto value = [&](size_t prefix, bool skip_spaces) {
            size_t at = prefix;
            if (skip_spaces)
                while (at < text.size() && text[at] == ' ')
                    at++;
            std::string v = text.substr(at);
            return v.substr(0, test_support::whole_prefix(v, 0, cut, false));
        };
        if (begins_with(text, "Reply-To:")) {
            reply_address = value(9, true);
        } else if (begins_with(text, "From:")) {
            if (reply_address.empty())
                reply_address = value(5, true);
        } else if (begins_with(text, "To:")) {
            sender_text = value(3, true);
        } else if (begins_with(text, "Subject:")) {
            reply_subject = value(8, false);
        }
    }
};

// Takes the fuzzer's bytes from the front, one field at a time.
class input {
public:
    input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    uint8_t byte()
    {
        if (left_ == 0)
            return 0;
        left_--;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
    std::string rest()
    {
        std::string s(reinterpret_cast<const char*>(p_), left_);
        p_ += left_;
        left_ = 0;
        return s;
    }
    size_t left() const { return left_; }

private:
    const uint8_t* p_;
    size_t left_;
};

}  // namespace fuzz
