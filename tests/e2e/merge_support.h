// Helpers for the new-mail and listing end-to-end tests.
#pragma once

#include <cstdio>
#include <string>

namespace merge_e2e {

// What the run printed after the welcome line: the listing, the count line
// and whatever follows ("" when there is no welcome line or nothing after).
inline std::string after_welcome(const std::string& out)
{
    auto at = out.find("Welcome!");
    if (at == std::string::npos)
        return "";
    at = out.find('\n', at);
    return at == std::string::npos ? "" : out.substr(at + 1);
}

// One entry of the listing.
inline std::string entry(int number, const std::string& line)
{
    char head[32];
    std::snprintf(head, sizeof head, "  %4d  ", number);
    return head + line;
}

inline std::string count_line(int count)
{
    return "\a\nYou have " + std::to_string(count) + " new messages!\n";
}

inline bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace merge_e2e
