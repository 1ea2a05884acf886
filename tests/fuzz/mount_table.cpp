// The mount table as net reads it to name the NFS server of the mail drive.
// The first line of the input is the path asked about, the rest the table.
// A mount of a made-up server put on top of the path must then win.
#include <memory>

#include "net_name.h"
#include "support.h"

namespace {

// A field as the mount table writes it.
std::string escaped(const std::string& field)
{
    std::string out;
    for (char c : field) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    size_t outsize = in.byte();
    std::string text = fuzz::c_text(in.rest());
    size_t nl = text.find('\n');
    std::string path = nl == std::string::npos ? text : text.substr(0, nl);
    std::string table = nl == std::string::npos ? "" : text.substr(nl + 1);

    std::unique_ptr<char[]> out(new char[outsize + 1]);
    std::memset(out.get(), 'x', outsize + 1);
    bool found = nfs_server_for(table.c_str(), path.c_str(), out.get(), outsize);
    if (outsize > 0 && !found)
        fuzz::check(out[0] == '\0', "nothing found leaves the name empty");
    if (found) {
        size_t len = strnlen(out.get(), outsize);
        fuzz::check(len < outsize, "the name fits");
        fuzz::check(len > 0, "a found server has a name");
        fuzz::check(path[0] == '/', "only an absolute path is looked up");
    }

    // The same table with an NFS mount of the path itself put on top.
    if (!path.empty() && path[0] == '/' && outsize >= 16) {
        std::string on_top = table;
        if (!on_top.empty() && on_top.back() != '\n')
            on_top += '\n';
        on_top += "fuzzhost:/export " + escaped(path) + " nfs4 rw 0 0\n";
        found = nfs_server_for(on_top.c_str(), path.c_str(), out.get(), outsize);
        fuzz::check(found, "the mount on top is found", on_top);
        fuzz::check_equal(out.get(), "fuzzhost", "the mount on top names the server");
    }
    return 0;
}
