// The "net name" output as mdmail reads it from nfs.tmp (text mode, pieces of
// 157 bytes), against the table of the four kinds of line.
#include <memory>

#include "platform/file.h"
#include "startup/identity.h"
#include "support.h"

namespace {

constexpr size_t NET_PIECE = 157;

struct kind {
    const char* text;
    bool server;
    size_t column;
    bool always;
};

constexpr kind KINDS[] = {
    {"The authentication server is \033[1m", true, 33, true},
    {"You are logged in as \033[1m", false, 25, true},
    {"The authentication server is ", true, 33, false},
    {"You are logged in as ", false, 25, false},
};

// The run of bytes 33 to 127 from the column on, within the piece.
std::string name_at(const std::string& piece, size_t column)
{
    std::string name;
    for (size_t i = column; i < piece.size(); i++) {
        unsigned char b = static_cast<unsigned char>(piece[i]);
        if (b < 33 || b > 127)
            break;
        name += static_cast<char>(b);
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::at("nfs.tmp");
    fuzz::write_file(path, bytes);

    std::unique_ptr<char[]> user(new char[USER_NAME_SIZE]);
    std::unique_ptr<char[]> server(new char[SERVER_NAME_SIZE]);
    user[0] = server[0] = '\0';
    dos_file f;
    fuzz::check(dos_open(f, path.c_str(), "r"), "dos_open");
    std::unique_ptr<char[]> line(new char[NET_PIECE + 1]);
    size_t len;
    while ((len = dos_read_piece(f, line.get(), NET_PIECE)) > 0)
        parse_net_line(line.get(), len, user.get(), server.get());
    dos_close(f);

    std::string want_user, want_server;
    for (const std::string& piece : fuzz::pieces(fuzz::text_mode(bytes), NET_PIECE)) {
        for (const kind& k : KINDS) {
            // The kind is told on the piece's text, up to a NUL byte.
            if (!fuzz::begins_with(fuzz::c_text(piece), k.text))
                continue;
            std::string& name = k.server ? want_server : want_user;
            if (k.always || name.empty())
                name = name_at(piece, k.column);
        }
    }
    fuzz::check_equal(user.get(), want_user, "user name");
    fuzz::check_equal(server.get(), want_server, "server name");
    fuzz::check(want_user.size() <= 132 && want_server.size() <= 124, "names fit");
    return 0;
}
