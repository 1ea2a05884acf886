#include "net_name.h"

#include <cstring>
#include <string>

namespace {

struct mount_entry {
    std::string device, point, type;
};

// The mount table writes blanks, tabs, line feeds and backslashes in a field
// as a backslash and three octal digits.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Fields of one line, split at blanks; false when it has fewer than three.
bool parse_line(const std::string& line, mount_entry& e)
{
    std::string fields[3];
    size_t pos = 0;
    for (auto& field : fields) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            pos++;
        size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            end++;
        if (end == pos)
            return false;
        field = line.substr(pos, end - pos);
        pos = end;
    }
    e.device = unescape(fields[0]);
    e.point = unescape(fields[1]);
    e.type = fields[2];
    return true;
}

bool covers(const std::string& point, const char* path)
{
    if (point == "/")
        return path[0] == '/';
    // An escaped NUL byte cannot stand in a path: the point must be compared
    // whole, never past the path's end.
    size_t n = point.size();
    return std::strlen(path) >= n && std::memcmp(path, point.data(), n) == 0 &&
           (path[n] == '\0' || path[n] == '/');
}

// "server:/export", or "[address]:/export" for an IPv6 server.
bool server_of(const std::string& device, std::string& server)
{
    if (!device.empty() && device[0] == '[') {
        size_t close = device.find("]:");
        if (close == std::string::npos || close == 1)
            return false;
        server = device.substr(1, close - 1);
        return true;
    }
    size_t colon = device.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    server = device.substr(0, colon);
    return true;
}

}  // namespace

bool nfs_server_for(const char* mounts_text, const char* posix_path, char* out, size_t outsize)
{
    if (outsize > 0)
        out[0] = '\0';
    if (posix_path[0] != '/')
        return false;

    mount_entry best;
    bool have = false;
    const char* p = mounts_text;
    while (*p) {
        const char* nl = std::strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        mount_entry e;
        // Equal length: the later mount lies on top.
        if (parse_line(std::string(p, n), e) && covers(e.point, posix_path) &&
            (!have || e.point.size() >= best.point.size())) {
            best = e;
            have = true;
        }
        p += n;
        if (*p == '\n')
            p++;
    }
    if (!have || (best.type != "nfs" && best.type != "nfs4"))
        return false;
    std::string server;
    if (!server_of(best.device, server) || server.size() + 1 > outsize)
        return false;
    std::memcpy(out, server.c_str(), server.size() + 1);
    return true;
}
