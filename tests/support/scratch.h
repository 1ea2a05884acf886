// A private temporary folder for a test, and environment values put back
// after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// Makes a new private folder "<TMPDIR or /tmp>/mdmail-<tag>-XXXXXX": each
// test its own, since other runs of the suite share the machine.
inline std::string make_scratch(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mdmail-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("cannot make a folder like " + templ);
    return buf.data();
}

// Removes the folder and everything in it; MDMAIL_KEEP keeps it to look at.
inline void remove_scratch(const std::string& dir)
{
    if (dir.empty() || std::getenv("MDMAIL_KEEP"))
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The folder for the life of the object.
class scratch_folder {
public:
    explicit scratch_folder(const std::string& tag = "test") : dir(make_scratch(tag)) {}
    ~scratch_folder() { remove_scratch(dir); }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    std::string at(const std::string& name) const { return dir + "/" + name; }

    const std::string dir;
};

// A fixture with its own folder: dir, and at(name) for a path in it.
class scratch_test : public testing::Test {
protected:
    std::string at(const std::string& name) const { return scratch.at(name); }

    scratch_folder scratch;
    const std::string& dir = scratch.dir;
};

// Sets (or, with nullptr, unsets) an environment variable for the life of
// the object.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    scoped_env(const char* name, const std::string& value) : scoped_env(name, value.c_str()) {}
    ~scoped_env()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// A copy of program that another account can run: a checkout may lie in a
// folder that others cannot enter (a home folder of mode 0700). The copies
// share one folder of mode 0755 in /tmp (not TMPDIR, which may lie in that
// home), made once for the test process and removed at its end.
inline std::string runnable_by_anyone(const std::string& program)
{
    struct copies {
        std::string dir;
        std::map<std::string, std::string> made;
        ~copies() { remove_scratch(dir); }
    };
    static copies c;
    if (c.dir.empty()) {
        char templ[] = "/tmp/mdmail-programs-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("cannot make a folder like /tmp/mdmail-programs-XXXXXX");
        c.dir = templ;
        std::filesystem::permissions(c.dir, std::filesystem::perms(0755));
    }
    auto known = c.made.find(program);
    if (known != c.made.end())
        return known->second;
    std::string copy = c.dir + "/" + std::to_string(c.made.size()) + "-" +
                       std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    c.made[program] = copy;
    return copy;
}

}  // namespace test_support
