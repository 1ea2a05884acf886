// The bundled demo drive shows what a newcomer should see in a first run:
// new and saved mail, a message long enough to page, a thread, a Reply-To.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/harness.h"

namespace {

const std::string PAGE_PROMPT = "\033[1mPress <RETURN>\033[0m";

struct demo_drive : e2e::drive {
    demo_drive()
    {
        spool("joe", e2e::slurp(e2e::source_dir() + "/demo/spool"));
        saved("joe", e2e::slurp(e2e::source_dir() + "/demo/saved"));
        env["EDITOR"] = "fed";
        env["EDITPAR"] = "+%d";
        script("fed", "#!/bin/sh\nprintf 'Thursday is fine.\\n' >> \"$2\"\n");
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string header(const std::string& message, const std::string& name)
{
    std::smatch m;
    if (std::regex_search(message, m, std::regex("\n" + name + ": ([^\n]*)\n")))
        return m[1];
    return "";
}

// The spool's messages, split at their separator lines.
std::vector<std::string> messages(const std::string& box)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < box.size()) {
        size_t next = box.find("\nFrom ", at);
        next = next == std::string::npos ? box.size() : next + 1;
        out.push_back(box.substr(at, next - at));
        at = next;
    }
    return out;
}

TEST(Demo, NewAndSavedMailAreListed)
{
    demo_drive d;
    auto r = d.run("a\nq\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nYou have 5 new messages!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     8  From "), std::string::npos) << r.out;
}

// The long message needs more than one page, and q at the page prompt
// stops it.
TEST(Demo, LongMessagePages)
{
    demo_drive d;
    auto all = d.run("5\n\n\n\nq\n");
    EXPECT_EQ(count(all.out, PAGE_PROMPT), 2u) << all.out;
    EXPECT_NE(all.out.find("Lena\n"), std::string::npos);
    auto stopped = demo_drive().run("5\nq\nq\n");
    EXPECT_EQ(count(stopped.out, PAGE_PROMPT), 1u);
    EXPECT_EQ(stopped.out.find("Lena\n"), std::string::npos);
}

// R answers the Reply-To address, not the From line.
TEST(Demo, ReplyGoesToTheReplyToAddress)
{
    demo_drive d;
    auto r = d.run("1\nr\ny\nq\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string queued = d.read("drive/PCSEND/joe");
    EXPECT_EQ(queued.rfind("To: karl@example.net\n", 0), 0u) << queued;
    EXPECT_NE(queued.find("Thursday is fine."), std::string::npos) << queued;
}

// A thread of three: the saved question, the answer and the answer to it.
TEST(Demo, ThreadHangsTogether)
{
    auto saved = messages(e2e::slurp(e2e::source_dir() + "/demo/saved"));
    auto spool = messages(e2e::slurp(e2e::source_dir() + "/demo/spool"));
    ASSERT_EQ(saved.size(), 3u);
    ASSERT_EQ(spool.size(), 5u);
    const std::string& question = saved[2];
    const std::string& answer = spool[2];
    const std::string& follow_up = spool[3];
    EXPECT_EQ(header(answer, "In-Reply-To"), header(question, "Message-ID"));
    EXPECT_EQ(header(follow_up, "In-Reply-To"), header(answer, "Message-ID"));
    EXPECT_EQ(header(follow_up, "Subject"), "Re: " + header(question, "Subject"));
}

}  // namespace
