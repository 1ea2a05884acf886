// The scan of a captured DIR listing ("slask": text mode, pieces of 79
// bytes), against the rules for entry lines: skipped lines, word 1 the name,
// word 2 the directory mark, and no name that would make a path.
#include <memory>

#include "startup/mailbox.h"
#include "support.h"

namespace {

constexpr size_t CAPTURE_PIECE = 79;
constexpr size_t WORD_MAX = 79;

// Word 1 of the first file entry; false when there is none.
bool model(const std::string& bytes, std::string& word)
{
    for (const std::string& piece : fuzz::pieces(fuzz::text_mode(bytes), CAPTURE_PIECE)) {
        char first = piece[0];
        if (first == '\0' || first == '\n' || first == ' ')
            continue;
        // A NUL byte ends the line's text.
        std::string line = fuzz::c_text(piece);
        size_t end1 = line.find(' ');
        if (end1 == std::string::npos)
            end1 = line.size();
        size_t start2 = line.find_first_not_of(' ', end1);
        std::string word2;
        if (start2 != std::string::npos)
            word2 = line.substr(start2, line.find(' ', start2) - start2);
        if (word2 == "<DIR>" || word2 == "<KAT>")
            continue;
        std::string name = line.substr(0, end1 < WORD_MAX ? end1 : WORD_MAX);
        if (name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos)
            continue;
        word = name;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::at("slask");
    fuzz::write_file(path, bytes);

    std::unique_ptr<char[]> word(new char[WORD_MAX + 1]);
    std::strcpy(word.get(), "untouched");
    bool found = scan_capture(path.c_str(), word.get());
    fuzz::check(!fuzz::exists(path), "the capture is deleted");

    std::string want;
    bool want_found = model(bytes, want);
    fuzz::check(found == want_found, found ? "found an entry where none is" : "missed the entry", bytes);
    if (found)
        fuzz::check_equal(word.get(), want, "word 1");
    return 0;
}
