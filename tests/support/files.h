// Whole-file reads and writes for the tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The file's bytes; "" when it cannot be read (exists tells the two apart).
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes the file anew, making the folders on its way.
inline void spit(const std::string& path, const std::string& bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// True when anything stands at path (a dangling link too).
inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// 0 when the path does not exist.
inline ino_t inode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// count messages, each with its number in the sender (after tag) and as
// its subject: a mailbox whose listing tells each message apart.
inline std::string numbered_messages(int count, const std::string& tag = "m")
{
    std::string s;
    for (int i = 1; i <= count; i++)
        s += "From " + tag + std::to_string(i) + "@example.org\nSubject: " + std::to_string(i) +
             "\n\nbody\n";
    return s;
}

}  // namespace test_support
