// The shipped systemd unit that runs collect as root: systemd reads it
// without a complaint, rates its sandbox below 5.0, and the sandbox leaves
// writable what collect and Postfix's sendmail write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_e2e/host_harness.h"
#include "support/ci.h"

namespace {

constexpr const char* ANALYZE = "/usr/bin/systemd-analyze";

// The unit as an install makes it, naming this build's mdmail-host.
std::string made_unit(const host_e2e::scratch& s)
{
    std::string text = host_e2e::slurp(std::string(MDMAIL_SOURCE_DIR) + "/packaging/mdmail-collect.service.in");
    const std::string placeholder = "@MDMAIL_HOST_PROGRAM@";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
        text.replace(at, placeholder.size(), HOST_BIN);
    std::string path = s.at("mdmail-collect.service");
    host_e2e::spit(path, text, 0644);
    return path;
}

// The values of every "name=value" line of that name, split at blanks.
std::vector<std::string> values_of(const std::string& unit, const std::string& name)
{
    std::vector<std::string> out;
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + "=", 0) != 0)
            continue;
        std::istringstream words(line.substr(name.size() + 1));
        std::string w;
        while (words >> w)
            out.push_back(w);
    }
    return out;
}

TEST(CollectUnit, SystemdFindsNothingWrongInIt)
{
    REQUIRE_OR_SKIP(access(ANALYZE, X_OK) == 0, "systemd-analyze is not installed (scripts/deps installs it)");
    host_e2e::scratch s;
    // The manual page is this build's, not installed: its lookup is left out.
    auto r = host_e2e::run(ANALYZE, {"verify", "--man=no", made_unit(s)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

TEST(CollectUnit, ItsSandboxIsRatedBelowFive)
{
    REQUIRE_OR_SKIP(access(ANALYZE, X_OK) == 0, "systemd-analyze is not installed (scripts/deps installs it)");
    host_e2e::scratch s;
    auto r = host_e2e::run(ANALYZE, {"security", "--offline=true", "--no-pager", made_unit(s)});
    std::smatch level;
    ASSERT_TRUE(std::regex_search(r.out, level, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
        << r.out << r.err;
    EXPECT_LT(std::stod(level[1].str()), 5.0) << r.out;
}

// The drives root that collect walks stays writable in the read-only
// system, and nothing stops sendmail's setgid postdrop from taking its group.
TEST(CollectUnit, LeavesTheDrivesWritableAndPostdropItsGroup)
{
    std::string unit = host_e2e::slurp(std::string(MDMAIL_SOURCE_DIR) + "/packaging/mdmail-collect.service.in");
    std::smatch drives;
    ASSERT_TRUE(std::regex_search(unit, drives, std::regex("\nExecStart=[^\n]* --drives ([^ \n]+)"))) << unit;
    auto writable = values_of(unit, "ReadWritePaths");
    EXPECT_NE(std::find(writable.begin(), writable.end(), drives[1].str()), writable.end()) << unit;
    EXPECT_EQ(values_of(unit, "NoNewPrivileges"), std::vector<std::string>{}) << unit;
}

}  // namespace
