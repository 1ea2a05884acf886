// The documents a newcomer reads first: the manual pages as man shows them,
// and the README's list of what the tests need.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

bool word_byte(char c)
{
    auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 128;
}

// The runs of letters and digits in text.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (word_byte(c)) {
            w += c;
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

// The words of a page's source: comments, macro names and escapes left out.
std::set<std::string> source_words(const std::string& page)
{
    static const std::regex escape(R"(\\(f[A-Z]|f\[[^\]]*\]|\(..|\[[^\]]*\]|\*.|.))");
    std::set<std::string> out;
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        if (end == std::string::npos)
            end = page.size();
        std::string line = page.substr(at, end - at);
        at = end + 1;
        if (line.rfind(".\\\"", 0) == 0 || line.rfind("'\\\"", 0) == 0)
            continue;
        if (!line.empty() && line[0] == '.') {
            size_t blank = line.find(' ');
            line = blank == std::string::npos ? "" : line.substr(blank);
        }
        for (const std::string& w : words(std::regex_replace(line, escape, " ")))
            out.insert(w);
    }
    return out;
}

// True when w is two or more source words of two letters or more, run
// together.
bool run_together(const std::string& w, const std::set<std::string>& source)
{
    // parts[i]: the most words w's first i bytes split into (0: none).
    std::vector<int> parts(w.size() + 1, 0);
    std::vector<bool> reached(w.size() + 1, false);
    reached[0] = true;
    for (size_t i = 0; i < w.size(); ++i) {
        if (!reached[i])
            continue;
        for (size_t j = i + 2; j <= w.size(); ++j)
            if (source.contains(w.substr(i, j - i))) {
                reached[j] = true;
                parts[j] = std::max(parts[j], parts[i] + 1);
            }
    }
    return reached[w.size()] && parts[w.size()] >= 2;
}

class ManPage : public testing::TestWithParam<const char*> {};

// A .BR line of more than two words alternates their faces with nothing
// between them: "EDITOR ), given the" shows as "EDITOR),given". Every
// word the page shows must be one of its source's, not several glued.
TEST_P(ManPage, ShowsEveryWordApart)
{
    REQUIRE_OR_SKIP(e2e::shell("command -v groff").status == 0, "groff is missing");
    const std::string page = e2e::source_dir() + "/man/" + GetParam();
    // Long lines and no hyphenation, so that no word is cut by the layout.
    auto r = e2e::shell("groff -man -Tutf8 -rLL=400n -rHY=0 -P-cbou '" + page + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& shown = r.out;
    ASSERT_GT(shown.size(), 1000u) << shown;
    std::set<std::string> source = source_words(e2e::slurp(page));
    std::set<std::string> glued;
    for (const std::string& w : words(shown))
        if (!source.contains(w) && run_together(w, source))
            glued.insert(w);
    std::string list;
    for (const std::string& w : glued)
        list += " " + w;
    EXPECT_EQ(list, "") << "words run together in " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, testing::Values("mdmail.1", "mdmail-host.8"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!word_byte(c))
                                     c = '_';
                             return name;
                         });

// The packages scripts/deps installs for the tests: each word it adds to
// its list of missing ones, and each package of its package:command pairs.
std::set<std::string> deps_packages(const std::string& script)
{
    std::set<std::string> out;
    static const std::regex added(R"re(missing="\$missing ([^" $]+)")re");
    for (auto m = std::sregex_iterator(script.begin(), script.end(), added); m != std::sregex_iterator(); ++m)
        out.insert(m->str(1));
    static const std::regex pairs(R"(for pair in ((?:[^;\\]|\\\n)*);)");
    static const std::regex pair(R"(([A-Za-z0-9.+-]+):[A-Za-z0-9.+-]+)");
    for (auto m = std::sregex_iterator(script.begin(), script.end(), pairs); m != std::sregex_iterator(); ++m) {
        std::string list = m->str(1);
        for (auto p = std::sregex_iterator(list.begin(), list.end(), pair); p != std::sregex_iterator(); ++p)
            out.insert(p->str(1));
    }
    return out;
}

// The README's sentence that begins with lead: its `quoted` words, up to
// the first semicolon.
std::set<std::string> readme_list(const std::string& readme, const std::string& lead)
{
    std::set<std::string> out;
    size_t at = readme.find(lead);
    if (at == std::string::npos)
        return out;
    size_t end = readme.find(';', at);
    std::string paragraph = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
    static const std::regex quoted("`([^`]+)`");
    for (auto m = std::sregex_iterator(paragraph.begin(), paragraph.end(), quoted); m != std::sregex_iterator();
         ++m)
        out.insert(m->str(1));
    return out;
}

// A fresh machine's owner reads the README to know what scripts/deps test
// will install (a cross compiler is 400 MiB): the two name the same.
TEST(Readme, NamesEveryPackageTheTestsNeed)
{
    std::set<std::string> deps = deps_packages(e2e::slurp(e2e::source_dir() + "/scripts/deps"));
    ASSERT_GT(deps.size(), 10u) << "scripts/deps no longer reads as this test expects";
    std::set<std::string> readme =
        readme_list(e2e::slurp(e2e::source_dir() + "/README.md"), "The tests need the Debian packages");
    ASSERT_FALSE(readme.empty()) << "the README's list of packages is gone";
    std::string unnamed, unneeded;
    for (const std::string& p : deps)
        if (!readme.contains(p))
            unnamed += " " + p;
    for (const std::string& p : readme)
        if (!deps.contains(p))
            unneeded += " " + p;
    EXPECT_EQ(unnamed, "") << "scripts/deps installs these, the README does not name them";
    EXPECT_EQ(unneeded, "") << "the README names these, scripts/deps does not install them";
}

}  // namespace
