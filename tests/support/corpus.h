// The bundled real mailboxes (tests/corpus, origins in its SOURCES.txt).
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The folder of the project's sources.
inline std::string source_dir() { return MDMAIL_SOURCE_DIR; }

// The mailboxes' paths relative to source_dir(), sorted.
inline std::vector<std::string> corpus_files()
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    fs::path base = fs::path(source_dir()) / "tests" / "corpus";
    for (const auto& e : fs::recursive_directory_iterator(base))
        if (e.is_regular_file() && e.path().filename() != "SOURCES.txt")
            names.push_back(fs::relative(e.path(), source_dir()).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A test name for one mailbox: its file name, without a .mbox or .txt
// ending and cut to CORPUS_NAME_LIMIT bytes (the corpus's files are told
// apart so), every byte that cannot stand in a test name as '_'.
constexpr size_t CORPUS_NAME_LIMIT = 24;

inline std::string corpus_test_name(const std::string& path)
{
    std::string name = std::filesystem::path(path).filename().string();
    for (const std::string ext : {".txt", ".mbox"})
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            name.resize(name.size() - ext.size());
    if (name.size() > CORPUS_NAME_LIMIT)
        name.resize(CORPUS_NAME_LIMIT);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace test_support
