// DIR against its reader: a folder made from the input (files and
// subfolders with any names) is listed, the listing's entry lines are
// checked against the folder (every folder's line with "<DIR>" its second
// word in the first piece), and the scan of mailbox discovery must find
// exactly the first file of the listing, by its whole base name, and never
// a folder.
#include <dirent.h>

#include <algorithm>
#include <memory>

#include "platform/dir.h"
#include "startup/mailbox.h"
#include "support.h"

namespace {

constexpr size_t MAX_ENTRIES = 24;
constexpr size_t NAME_LIMIT = 255;
constexpr size_t WORD_MAX = 79;

struct entry {
    std::string name;
    bool folder;
};

const std::string& folder_path()
{
    static std::string path = [] {
        std::string p = fuzz::at("listed");
        fuzz::check(::mkdir(p.c_str(), 0700) == 0, "mkdir listed");
        return p;
    }();
    return path;
}

void empty_folder(const std::string& path)
{
    DIR* d = ::opendir(path.c_str());
    fuzz::check(d != nullptr, "opendir");
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& n : names) {
        if (::unlinkat(fd, n.c_str(), 0) != 0)
            fuzz::check(::unlinkat(fd, n.c_str(), AT_REMOVEDIR) == 0, "remove entry", n);
    }
    ::close(fd);
}

constexpr size_t PIECE = 79;
constexpr size_t FOLDER_NAME_WHOLE = PIECE - 6;
constexpr size_t SHORT_FORM_STEM = 6;

// What an entry line begins with: a folder's whole name when it has no
// blank and "<DIR>" still ends within the first piece, else its short form
// (its first bytes that are not blanks, then "~1"); a file's name without
// its extension (split at the last dot).
std::string head_name(const entry& e)
{
    if (e.folder) {
        if (e.name.size() <= FOLDER_NAME_WHOLE && e.name.find(' ') == std::string::npos)
            return e.name;
        std::string stem;
        for (char c : e.name)
            if (c != ' ' && stem.size() < SHORT_FORM_STEM)
                stem += c;
        return stem + "~1";
    }
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == e.name.size())
        return e.name;
    return e.name.substr(0, dot);
}

// Listed are the names that stand in a DOS name and that the reader can
// take whole: no leading dot (hidden), no control byte, backslash or slash;
// every folder (its line shows a form that fits); a file without a blank
// whose base name is no longer than the first piece.
bool listed(const entry& e)
{
    if (e.name[0] == '.')
        return false;
    for (unsigned char c : e.name)
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '/')
            return false;
    if (e.folder)
        return true;
    return e.name.find(' ') == std::string::npos && head_name(e).size() <= PIECE;
}

// A file whose extension is a directory mark reads as a folder, when the
// mark ends within the first piece.
bool reads_as_folder(const entry& e)
{
    if (e.folder)
        return true;
    std::string head = head_name(e);
    if (head.size() == e.name.size())
        return false;
    std::string ext = e.name.substr(head.size() + 1);
    return (ext == "<DIR>" || ext == "<KAT>") && std::max<size_t>(head.size(), 8) + 6 <= PIECE;
}

// The second word of a line's first piece.
std::string second_word(const std::string& line)
{
    std::string piece = line.substr(0, PIECE);
    size_t end1 = piece.find(' ');
    if (end1 == std::string::npos)
        return "";
    size_t start2 = piece.find_first_not_of(' ', end1);
    if (start2 == std::string::npos)
        return "";
    return piece.substr(start2, piece.find(' ', start2) - start2);
}

std::vector<std::string> entry_lines(const std::string& listing)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < listing.size()) {
        size_t nl = listing.find('\n', i);
        std::string line = listing.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
        if (!line.empty() && line[0] != ' ')
            out.push_back(line);
        if (nl == std::string::npos)
            break;
        i = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::input in(data, size);
    bool root = (in.byte() & 1) != 0;
    std::string rest = in.rest();

    const std::string& folder = folder_path();
    empty_folder(folder);

    // Records: a kind byte, then the name up to '/' or NUL.
    std::vector<entry> made;
    size_t i = 0;
    while (i < rest.size() && made.size() < MAX_ENTRIES) {
        uint8_t kind = static_cast<uint8_t>(rest[i++]);
        size_t end = rest.find_first_of(std::string("/\0", 2), i);
        if (end == std::string::npos)
            end = rest.size();
        std::string name = rest.substr(i, end - i);
        i = end + 1;
        if (name.empty() || name.size() > NAME_LIMIT || name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        bool is_folder = (kind & 1) != 0;
        if (fuzz::exists(path))
            continue;
        if (is_folder) {
            fuzz::check(::mkdir(path.c_str(), 0700) == 0, "mkdir", name);
        } else {
            fuzz::write_file(path, std::string(kind >> 1, 'x'));
        }
        made.push_back({name, is_folder});
    }

    std::vector<entry> want;
    if (!root) {
        want.push_back({".", true});
        want.push_back({"..", true});
    }
    std::vector<entry> shown;
    for (const auto& e : made)
        if (listed(e))
            shown.push_back(e);
    std::sort(shown.begin(), shown.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    want.insert(want.end(), shown.begin(), shown.end());

    ::setenv("MAIL_DRIVE", root ? folder.c_str() : fuzz::scratch().c_str(), 1);
    std::string capture = fuzz::at("slask");
    int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzz::check(fd >= 0, "open capture");
    int rc = dir_listing(root ? "M:\\" : folder.c_str(), fd);
    ::close(fd);
    fuzz::check(rc == 0, "DIR succeeds");
    std::string listing = fuzz::read_file(capture);

    std::vector<std::string> lines = entry_lines(listing);
    fuzz::check(lines.size() == want.size(), "one entry line per listed entry", listing);
    for (size_t k = 0; k < want.size(); k++) {
        fuzz::check(fuzz::begins_with(lines[k], (head_name(want[k]) + " ").c_str()),
                    "entry line begins with its name", lines[k]);
        if (want[k].folder)
            fuzz::check(second_word(lines[k]) == "<DIR>", "a folder's second word is <DIR>", lines[k]);
    }

    std::unique_ptr<char[]> word(new char[WORD_MAX + 1]);
    bool found = scan_capture(capture.c_str(), word.get());
    const entry* first_file = nullptr;
    for (const auto& e : want)
        if (!reads_as_folder(e)) {
            first_file = &e;
            break;
        }
    if (first_file == nullptr) {
        fuzz::check(!found, "a listing without files gives no name", found ? word.get() : "");
    } else {
        fuzz::check(found, "the first file is found", listing);
        fuzz::check_equal(word.get(), head_name(*first_file), "the name found is the first file's");
    }
    return 0;
}
