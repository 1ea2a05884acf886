#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "startup/identity.h"

namespace {

const std::string USER_BOLD = "You are logged in as \033[1m";
const std::string SERVER_BOLD = "The authentication server is \033[1m";
const std::string USER_PLAIN = "You are logged in as ";
const std::string SERVER_PLAIN = "The authentication server is ";
const std::string OFF = "\033[0m";

struct net_case {
    const char* name;
    std::vector<std::string> lines;  // pieces, in the order they are read
    const char* user;
    const char* server;
};

void PrintTo(const net_case& c, std::ostream* os) { *os << c.name; }

class NetLines : public testing::TestWithParam<net_case> {};

TEST_P(NetLines, FillNames)
{
    const auto& c = GetParam();
    // Stale bytes after the terminator must never reach a name.
    char user[USER_NAME_SIZE];
    char server[SERVER_NAME_SIZE];
    std::memset(user, 'U', sizeof user);
    std::memset(server, 'S', sizeof server);
    user[0] = '\0';
    server[0] = '\0';
    for (const auto& l : c.lines) {
        std::vector<char> piece(l.begin(), l.end());
        piece.push_back('\0');
        // What lies past the piece's end must not be read either.
        piece.insert(piece.end(), 40, 'X');
        parse_net_line(piece.data(), l.size(), user, server);
    }
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(server, c.server);
}

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += static_cast<char>(b);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetLines,
    testing::Values(
        net_case{"BoldPair",
                 {USER_BOLD + "alice" + OFF + "\n", SERVER_BOLD + "mailhost" + OFF + "\n"},
                 "alice",
                 "mailhost"},
        net_case{"ServerFirst",
                 {SERVER_BOLD + "nfs1" + OFF + "\n", USER_BOLD + "bob" + OFF + "\n"},
                 "bob",
                 "nfs1"},
        net_case{"SecondBoldReplaces",
                 {USER_BOLD + "first" + OFF + "\n", USER_BOLD + "second" + OFF + "\n",
                  SERVER_BOLD + "s1" + OFF + "\n", SERVER_BOLD + "s2" + OFF + "\n"},
                 "second",
                 "s2"},
        net_case{"PlainAfterBoldNoEffect",
                 {USER_BOLD + "bold" + OFF + "\n", USER_PLAIN + "\033[7mplain" + OFF + "\n",
                  SERVER_BOLD + "bsrv" + OFF + "\n", SERVER_PLAIN + "\033[7mpsrv" + OFF + "\n"},
                 "bold",
                 "bsrv"},
        net_case{"BoldAfterPlainReplaces",
                 {USER_PLAIN + "\033[7mplain" + OFF + "\n", USER_BOLD + "bold" + OFF + "\n",
                  SERVER_PLAIN + "\033[7mpsrv" + OFF + "\n", SERVER_BOLD + "bsrv" + OFF + "\n"},
                 "bold",
                 "bsrv"},
        net_case{"SecondPlainNoEffect",
                 {USER_PLAIN + "\033[7mone" + OFF + "\n", USER_PLAIN + "\033[7mtwo" + OFF + "\n"},
                 "one",
                 ""},
        // The four bytes after the plain wording are skipped whatever they hold.
        net_case{"PlainOtherAttribute",
                 {USER_PLAIN + "\033[4munder" + OFF + "\n", SERVER_PLAIN + "\033[5mblink" + OFF + "\n"},
                 "under",
                 "blink"},
        net_case{"PlainWithoutAttributeLosesFourBytes",
                 {USER_PLAIN + "abcdefgh\n", SERVER_PLAIN + "mailhost.example\n"},
                 "efgh",
                 "host.example"},
        // A bold line whose name is empty leaves it empty; the plain row then
        // reads the same column and finds nothing either.
        net_case{"BoldEmptyName", {USER_BOLD + OFF + "\n", SERVER_BOLD + OFF + "\n"}, "", ""},
        net_case{"BlankEndsName", {USER_BOLD + "joe smith" + OFF + "\n"}, "joe", ""},
        net_case{"TabEndsName", {SERVER_BOLD + "a\tb\n"}, "", "a"},
        net_case{"LineFeedEndsName", {USER_BOLD + "joe\n"}, "joe", ""},
        net_case{"EndOfPieceEndsName", {USER_BOLD + "joe"}, "joe", ""},
        net_case{"Byte127Kept", {USER_BOLD + "a" + bytes({127}) + "b\n"}, "a\177b", ""},
        net_case{"Byte128Ends", {USER_BOLD + "ab" + bytes({128}) + "c\n"}, "ab", ""},
        net_case{"HighLetterEnds", {SERVER_BOLD + "k" + bytes({0xc3, 0xa4}) + "r\n"}, "", "k"},
        net_case{"Byte33Kept", {USER_BOLD + "!x~\n"}, "!x~", ""},
        net_case{"Byte32Ends", {USER_BOLD + " x\n"}, "", ""},
        net_case{"NulEndsName", {USER_BOLD + "jo" + bytes({0}) + "e\n"}, "jo", ""},
        // Shorter than the recognised text: of no kind.
        net_case{"PlainWithoutClosingBlank", {"You are logged in as", "The authentication server is"}, "", ""},
        net_case{"OtherLinesIgnored",
                 {"Welcome to PC-NFS\n", "you are logged in as \033[1mlower\n", " You are logged in as \033[1mx\n",
                  "\n"},
                 "",
                 ""},
        // A plain line that ends before its column gives no name, and never
        // bytes from beyond the line.
        net_case{"PlainEndsBeforeUserColumn", {USER_PLAIN + "ab"}, "", ""},
        net_case{"PlainEndsBeforeServerColumn", {SERVER_PLAIN + "\033[1"}, "", ""},
        net_case{"PlainEndsAtColumn", {USER_PLAIN + "\033[1m", SERVER_PLAIN + "\033[1m"}, "", ""},
        net_case{"PlainLineFeedBeforeColumn", {USER_PLAIN + "\n"}, "", ""},
        // A plain line ending early does not stop a later line from naming.
        net_case{"ShortPlainThenBold",
                 {USER_PLAIN + "\n", USER_BOLD + "late" + OFF + "\n"},
                 "late",
                 ""}),
    [](const auto& info) { return info.param.name; });

// A long line of "net name" output arrives in 157-byte pieces; only a piece
// that itself begins with a recognised text names anything.
TEST(NetLinePieces, OnlyAPieceThatBeginsWithAKindCounts)
{
    char user[USER_NAME_SIZE] = "";
    char server[SERVER_NAME_SIZE] = "";

    // A long bold name: the first piece holds its first 157 - 25 bytes.
    std::string name(200, 'n');
    std::string line = USER_BOLD + name + OFF + "\n";
    std::string first = line.substr(0, 157);
    std::string second = line.substr(157);
    parse_net_line(first.c_str(), first.size(), user, server);
    parse_net_line(second.c_str(), second.size(), user, server);
    EXPECT_EQ(std::string(user), std::string(157 - 25, 'n'));

    // A server line hidden behind 157 bytes of other text starts a piece of
    // its own and is taken.
    std::string lead(157, '-');
    std::string hidden = SERVER_BOLD + "deep" + OFF + "\n";
    parse_net_line(lead.c_str(), lead.size(), user, server);
    parse_net_line(hidden.c_str(), hidden.size(), user, server);
    EXPECT_STREQ(server, "deep");
}

// The longest names a 157-byte piece can give fit their buffers.
TEST(NetLinePieces, LongestNamesFit)
{
    char user[USER_NAME_SIZE] = "";
    char server[SERVER_NAME_SIZE] = "";
    std::string u = USER_BOLD + std::string(157 - 25, 'u');
    std::string s = SERVER_BOLD + std::string(157 - 33, 's');
    parse_net_line(u.c_str(), u.size(), user, server);
    parse_net_line(s.c_str(), s.size(), user, server);
    EXPECT_EQ(std::strlen(user), 132u);
    EXPECT_EQ(std::strlen(server), 124u);
}

}  // namespace
