/*
 * Table-driven tests for the URL helpers. SplitUrl is tested in two forms: the out-parameter form,
 * where the path goes in holding the base path, and the struct form. The tests also cover how
 * relative references resolve against that base and how bracketed IPv6 hosts are split. Those
 * hosts are then checked by HostLiteralError and rebuilt by HostAndPort and BracketedHost. The
 * rest checks the small byte helpers SplitUrl's neighbours provide: LastPos, PercentDecode,
 * DirectoryPart, PortNumber and the hex readers. Each row reports its input on failure so a broken
 * case is named.
 */
#include "http/Url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// One row of the SplitUrl table: base is fed in through the path argument, and want holds the six
// expected parts in the order protocol, user, password, host, port, path.
struct SplitCase {
  const char* url;
  const char* base;
  TUrlParts want;
};

class SplitUrlTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrlTest, GivesTheSixParts) {
  const SplitCase& c = GetParam();
  // Every output starts as "x" so that a row expecting an empty part proves SplitUrl overwrites
  // the field rather than leaving it untouched.
  QByteArray protocol = "x", user = "x", password = "x", host = "x", port = "x";
  // The path is an in/out argument: it enters as the base path and leaves as the resolved path, so
  // relative rows like "./d.html" need a base here.
  QByteArray path = c.base;
  SplitUrl(c.url, protocol, user, password, host, port, path);
  EXPECT_EQ(protocol, c.want.protocol) << c.url;
  EXPECT_EQ(user, c.want.user) << c.url;
  EXPECT_EQ(password, c.want.password) << c.url;
  EXPECT_EQ(host, c.want.host) << c.url;
  EXPECT_EQ(port, c.want.port) << c.url;
  EXPECT_EQ(path, c.want.path) << c.url;
}

// protocol, user, password, host, port, path
INSTANTIATE_TEST_SUITE_P(
    Table, SplitUrlTest,
    ::testing::Values(
        SplitCase{"", "/base/x", {}},
        SplitCase{"HTTP://Us:Pw@Host:444/a/b?x=1#f", "", {"http", "Us", "Pw", "Host", "444", "/a/b?x=1#f"}},
        SplitCase{"http://h", "", {"http", "", "", "h", "", ""}},
        SplitCase{"http://h:8080", "", {"http", "", "", "h", "8080", ""}},
        SplitCase{"host:81/x", "", {"", "", "", "host", "81", "/x"}},
        SplitCase{"host?q", "", {"", "", "", "host", "", "?q"}},
        SplitCase{"http://User@h", "", {"http", "User", "", "h", "", ""}},
        SplitCase{"http://u:p:q@h/", "", {"http", "u", "p:q", "h", "", "/"}},
        SplitCase{"http://u:p@h", "", {"http", "u", "p", "h", "", ""}},
        SplitCase{"http://h:", "", {"http", "", "", "h", "", ""}},
        SplitCase{"ftp://f.example/pub", "", {"ftp", "", "", "f.example", "", "/pub"}},
        SplitCase{"Svn+SSH://h/r", "", {"svn+ssh", "", "", "h", "", "/r"}},
        SplitCase{"://h/p", "", {"", "", "", "h", "", "/p"}},
        SplitCase{"a b://c/d", "", {"http", "", "", "a b", "", "//c/d"}},
        SplitCase{"/p/q", "", {"http", "", "", "", "", "/p/q"}},
        SplitCase{"/", "", {"http", "", "", "", "", ""}},
        SplitCase{"//host/p", "", {"http", "", "", "", "", "/host/p"}},
        SplitCase{"http:/x", "", {"http", "", "", "", "", "/x"}},
        SplitCase{"HTTP:x", "", {"http", "", "", "", "", ""}},
        SplitCase{"mailto:me@there", "", {"mailto", "me", "", "there", "", ""}},
        SplitCase{"MailTo:me@there", "", {"mailto", "me", "", "there", "", ""}},
        SplitCase{"./d.html", "/a/b/c.html", {"", "", "", "", "", "/a/b/d.html"}},
        SplitCase{"./d.html", "nodir", {"", "", "", "", "", "/d.html"}},
        SplitCase{"../d.html", "/a/b/c.html", {"", "", "", "", "", "/a/d.html"}},
        SplitCase{"../../d", "/a/b/c.html", {"", "", "", "", "", "/d"}},
        SplitCase{"../../../d", "/a/b/c.html", {"", "", "", "", "", "/d"}},
        SplitCase{"../x/../y", "/a/b/c", {"", "", "", "", "", "/a/x/../y"}},
        SplitCase{"http://h/p?a=b@c:d", "", {"http", "", "", "h", "", "/p?a=b@c:d"}},
        // An IPv6 host stands in brackets; its colons are no port separator.
        SplitCase{"http://[::1]:8080/x", "", {"http", "", "", "::1", "8080", "/x"}},
        SplitCase{"http://[::1]/x", "", {"http", "", "", "::1", "", "/x"}},
        SplitCase{"http://[2001:db8::7]", "", {"http", "", "", "2001:db8::7", "", ""}},
        SplitCase{"http://[::1]:", "", {"http", "", "", "::1", "", ""}},
        SplitCase{"http://u:p@[::1]:81?q", "", {"http", "u", "p", "::1", "81", "?q"}},
        SplitCase{"http://u:p:q@[::1]", "", {"http", "u", "p:q", "::1", "", ""}},
        SplitCase{"[::1]:21/f", "", {"", "", "", "::1", "21", "/f"}},
        SplitCase{"http://[fe80::1%25eth0]:80/", "", {"http", "", "", "fe80::1%25eth0", "80", "/"}},
        // Brackets that frame no IPv6 form stay in the host, for HostLiteralError.
        SplitCase{"http://[::1/x", "", {"http", "", "", "[::1", "", "/x"}},
        SplitCase{"http://[::1]x:80/", "", {"http", "", "", "[::1]x:80", "", "/"}},
        SplitCase{"http://[]:80/", "", {"http", "", "", "[]:80", "", "/"}},
        SplitCase{"http://[h.test]/", "", {"http", "", "", "[h.test]", "", "/"}},
        // A bracket that does not open the host changes nothing.
        SplitCase{"http://h[1]:8/", "", {"http", "", "", "h[1]", "8", "/"}}));

// HostLiteralError gives an empty text for a plain name, an IPv4 literal or a well-formed
// bracketed IPv6 address. It gives kIpv6ZoneIndexText for a zone, written either as %25 or as a
// raw %. It gives kMalformedIpv6Text for a bracket pair that is unbalanced, empty, holds IPv4, or
// holds too many groups or double "::".
TEST(HostLiteralTest, BracketedHostsMustBeIpv6AddressesWithoutZone) {
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://[::1]:8080/x", ""},
      {"http://[2001:DB8:0:0:0:0:0:7]/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://127.0.0.1:80/", ""},
      {"http://files.test/", ""},
      {"http://[fe80::1%25eth0]/", kIpv6ZoneIndexText},
      {"http://[fe80::1%eth0]/", kIpv6ZoneIndexText},
      {"http://[::1/", kMalformedIpv6Text},
      {"http://::1]/", kMalformedIpv6Text},
      {"http://[::1]x/", kMalformedIpv6Text},
      {"http://[]/", kMalformedIpv6Text},
      {"http://[127.0.0.1]/", kMalformedIpv6Text},
      {"http://[::1::2]/", kMalformedIpv6Text},
      {"http://[:::]/", kMalformedIpv6Text},
      {"http://[1:2:3:4:5:6:7:8:9]/", kMalformedIpv6Text},
      {"http://[::1]]/", kMalformedIpv6Text},
  };
  // The host comes from the struct form, which keeps brackets that frame no IPv6 form, so
  // HostLiteralError sees the raw text to reject.
  for (const auto& c : cases) EXPECT_EQ(HostLiteralError(SplitUrl(c.url).host), QByteArray(c.error)) << c.url;
}

// HostAndPort brackets an IPv6 host and drops the port when it is empty or equals the default. For
// example, ("::1", "80", "80") gives "[::1]", and with an empty default the port is always kept.
TEST(HostLiteralTest, Ipv6HostsGetBracketsInHostLinesAndAuthorities) {
  struct {
    const char* host;
    const char* port;
    const char* defaultPort;
    const char* want;
  } cases[] = {
      {"::1", "8080", "80", "[::1]:8080"}, {"::1", "80", "80", "[::1]"},
      {"::1", "", "80", "[::1]"},          {"::1", "443", "443", "[::1]"},
      {"::1", "443", "", "[::1]:443"},     {"h.test", "8080", "80", "h.test:8080"},
      {"h.test", "80", "80", "h.test"},    {"127.0.0.1", "443", "", "127.0.0.1:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAndPort(c.host, c.port, c.defaultPort), QByteArray(c.want)) << c.host << ' ' << c.port;
    // What the helpers compose splits back into the same host and port.
    const TUrlParts back = SplitUrl("http://" + HostAndPort(c.host, c.port, "") + "/");
    // Composing with an empty default keeps every non-empty port, so splitting the result must
    // give back the host without brackets and the port as given, empty included.
    EXPECT_EQ(back.host, QByteArray(c.host));
    EXPECT_EQ(back.port, QByteArray(c.port));
  }
  // An IPv6 address gains brackets, while a name comes back unchanged.
  EXPECT_EQ(BracketedHost("2001:db8::1"), "[2001:db8::1]");
  EXPECT_EQ(BracketedHost("h.test"), "h.test");
}

// "../" climbs one level above the base's directory, /a/b/ to /a/. A relative reference leaves the
// protocol empty, unlike "/p/q" in the table, which gets "http".
TEST(SplitUrlTest, StructFormResolvesAgainstTheBasePath) {
  const TUrlParts parts = SplitUrl("../d.html", "/a/b/c.html");
  EXPECT_EQ(parts.path, "/a/d.html");
  EXPECT_TRUE(parts.protocol.isEmpty());
}

// LastPos returns the index of the last match or -1. For example, "ab" in "abxab" gives 3. An
// empty needle and a needle longer than the text both give -1.
TEST(LastPosTest, FindsTheLastOccurrence) {
  struct {
    const char* what;
    const char* in;
    int want;
  } cases[] = {{"/", "/a/b/c", 4}, {"ab", "abxab", 3},  {"x", "abc", -1},
               {"", "abc", -1},    {"abcd", "abc", -1}, {"a", "a", 0}};
  for (const auto& c : cases) EXPECT_EQ(LastPos(c.what, c.in), c.want) << c.what << " in " << c.in;
}

// '+' turns into a space. A raw '&' ends decoding and drops the rest, while "%26" yields '&' and
// goes on. A '%' takes the next two characters as hex: leading spaces are skipped and reading
// stops at a non-hex character. So "%zz" gives a zero byte, "%%41" gives a zero from "%4" and then
// a literal '1', and a '%' at the very end stays literal.
TEST(PercentDecodeTest, Table) {
  struct {
    QByteArray in;
    QByteArray want;
  } cases[] = {
      {"a%20b+c&d", "a b c"},
      {"%41%4a", "AJ"},
      {"%4A%4a", "JJ"},
      {"a&b", "a"},
      {"&", ""},
      {"", ""},
      {"%zz", QByteArray(1, '\0')},
      {"%zzA", QByteArray("\0A", 2)},
      {"%2", "\x02"},
      {"%z", QByteArray(1, '\0')},
      {"50%", "50%"},
      {"%", "%"},
      {"% 9x", "\x09x"},
      {"%%41", QByteArray("\0"
                          "1",
                          2)},
      {"%C3%A9", "\xC3\xA9"},
      {"%26x&y", "&x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in.constData();
}

TEST(DirectoryPartTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/dir/file?x=/y", "/dir/"},
               {"http://h/dir/f", "http://h/dir/"},
               {"file", ""},
               {"/", "/"},
               {"http://h", "http://"},
               {"?a/b", ""},
               {"/a/b/", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryPart(c.in), QByteArray(c.want)) << c.in;
}

// Only plain decimal digits from 0 to 65535 count, and leading zeros are allowed ("08080" gives
// 8080). Every rejected text gives 0, which is the same value "0" itself gives.
TEST(PortNumberTest, OnlyDecimalPortsInRange) {
  struct {
    const char* text;
    int want;
  } cases[] = {{"80", 80}, {"65535", 65535}, {"08080", 8080}, {"1", 1},    {"0", 0},  {"65536", 0},
               {"", 0},    {"8o", 0},        {" 80", 0},      {"http", 0}, {"-1", 0}, {"123456", 0}};
  for (const auto& c : cases) EXPECT_EQ(PortNumber(c.text), c.want) << c.text;
}

// Both letter cases are digits; values[i] is the expected value of hex[i].
TEST(HexTest, DigitsAndValues) {
  const QByteArray hex = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < hex.size(); ++i) {
    EXPECT_TRUE(IsHexDigit(hex[i]));
    EXPECT_EQ(HexDigitValue(hex[i]), values[i]);
  }
  // The explicit length 10 keeps the trailing NUL in the loop. '/', ':', '@' and '`' sit right
  // next to the digit and letter ranges.
  for (char c : QByteArray("gGxz /:@`\0", 10)) EXPECT_FALSE(IsHexDigit(c)) << int(c);
}

// HexToInt reads at most n characters, skipping leading spaces among them, and stops at the first
// non-hex character. So "  1f" with n=3 sees only "  1" and gives 1. With n=2 it sees only spaces
// and gives 0.
TEST(HexTest, HexToIntReadsAtMostNCharacters) {
  struct {
    const char* text;
    int n;
    std::int64_t want;
  } cases[] = {{"ff", 2, 255}, {"fff", 2, 255}, {"  1f", 4, 31},
               {"  1f", 3, 1}, {"  1f", 2, 0},  {"zz", 2, 0},
               {"", 2, 0},     {"1g2", 3, 1},   {"7fffffffffffffff", 16, INT64_MAX},
               {"A;x", 8, 10}};
  for (const auto& c : cases) EXPECT_EQ(HexToInt(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

}  // namespace
}  // namespace http
