// The driver's pure rules for FTP items and the one scheme decision: URL
// parts, transfer types, outcome texts and removal.
#include <gtest/gtest.h>

#include "app/download/DownloadScheme.h"
#include "app/download/FtpEntryCheck.h"
#include "app/download/FtpOutcome.h"
#include "app/download/FtpUrl.h"
#include "http/Url.h"

namespace app {
namespace {

TEST(DownloadScheme, OnePlaceDecidesThePath) {
  const struct {
    const char* url;
    DownloadScheme scheme;
  } cases[] = {
      {"http://h/a", DownloadScheme::Http},         {"HtTp://h/a", DownloadScheme::Http},
      {"ftp://h/a", DownloadScheme::Ftp},           {"FTP://h/a", DownloadScheme::Ftp},
      {"https://h/a", DownloadScheme::Unsupported}, {"ftps://h/a", DownloadScheme::Unsupported},
      {" http://h/a", DownloadScheme::Unsupported}, {"http:/h/a", DownloadScheme::Unsupported},
      {"ftp:", DownloadScheme::Unsupported},        {"", DownloadScheme::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(SchemeOfUrl(c.url), c.scheme) << c.url;
  EXPECT_EQ(SchemePrefixLength(DownloadScheme::Http), 7);
  EXPECT_EQ(SchemePrefixLength(DownloadScheme::Ftp), 6);
  // https only with the setting on.
  EXPECT_EQ(SchemeOfUrl("hTTPs://h/a", true), DownloadScheme::Https);
  EXPECT_EQ(SchemeOfUrl("ftp://h/a", true), DownloadScheme::Ftp);
  EXPECT_EQ(SchemePrefixLength(DownloadScheme::Https), 8);
  EXPECT_TRUE(IsHttpScheme(DownloadScheme::Https));
  EXPECT_FALSE(IsHttpScheme(DownloadScheme::Ftp));
}

TEST(FtpUrl, SplitGivesLoginServerDirectoryFileAndType) {
  const QByteArray anon = "id@example.invalid";
  struct Case {
    const char* url;
    FtpUrlParts parts;
  };
  const Case cases[] = {
      // The directory is relative to the login directory; one CWD takes all of it.
      {"ftp://bob:s3cret@server:2121/pub/docs/readme.txt",
       {"server", "2121", "bob", "s3cret", "pub/docs", "readme.txt", false}},
      // A file in the login directory needs no CWD.
      {"ftp://server/setup.exe", {"server", "21", "anonymous", anon, "", "setup.exe", true}},
      // An encoded "/" at the start makes the path absolute; so does an empty first segment.
      {"ftp://server/%2Fetc/motd", {"server", "21", "anonymous", anon, "/etc", "motd", true}},
      {"ftp://server/%2fmotd", {"server", "21", "anonymous", anon, "/", "motd", true}},
      {"ftp://server//var/x.bin", {"server", "21", "anonymous", anon, "/var", "x.bin", true}},
      // A user without a password logs in with the anonymous identification.
      {"ftp://carol@server/a/b/c.bin", {"server", "21", "carol", anon, "a/b", "c.bin", true}},
      {"ftp://u:p:q@server/x.zip", {"server", "21", "u", "p:q", "", "x.zip", true}},
      // Encoded "/", "@" and ":" in the login are characters of it, never boundaries.
      {"ftp://bob:pa%2Fss@server/f.bin", {"server", "21", "bob", "pa/ss", "", "f.bin", true}},
      {"ftp://bob:p%40ss%3Aw@server/f.bin", {"server", "21", "bob", "p@ss:w", "", "f.bin", true}},
      {"ftp://a%40evil.test:pw@server/f.bin", {"server", "21", "a@evil.test", "pw", "", "f.bin", true}},
      // A raw "@" in the password: the last one before the path ends the login.
      {"ftp://bob:p@ss@server:21/f.bin", {"server", "21", "bob", "p@ss", "", "f.bin", true}},
      // An "@" or ":" in the path never names the server, the login or the port.
      {"ftp://server/pics/me@2x.png", {"server", "21", "anonymous", anon, "pics", "me@2x.png", true}},
      {"ftp://server/a:b/c:d.bin", {"server", "21", "anonymous", anon, "a:b", "c:d.bin", true}},
      // "&" and "+" are characters of the path; escapes that are not hexadecimal stay.
      {"ftp://server/pub/amp&x.bin", {"server", "21", "anonymous", anon, "pub", "amp&x.bin", true}},
      {"ftp://server/c++%20notes.txt", {"server", "21", "anonymous", anon, "", "c++ notes.txt", false}},
      {"ftp://server/100%.bin%zz", {"server", "21", "anonymous", anon, "", "100%.bin%zz", true}},
      // The type follows the remote file, not what an "&" would have cut.
      {"ftp://server/x.txt&y.bin", {"server", "21", "anonymous", anon, "", "x.txt&y.bin", true}},
      // No file: the driver refuses these.
      {"ftp://server/pub/", {"server", "21", "anonymous", anon, "pub", "", true}},
      {"ftp://server/a%2F", {"server", "21", "anonymous", anon, "a", "", true}},
      // An IPv6 host in brackets; malformed brackets stay in the host name.
      {"ftp://[::1]/f.bin", {"::1", "21", "anonymous", anon, "", "f.bin", true}},
      {"ftp://bob:pw@[2001:db8::1]:2121/pub/f.bin",
       {"2001:db8::1", "2121", "bob", "pw", "pub", "f.bin", true}},
      {"ftp://[fe80::1%25eth0]/f.bin", {"fe80::1%eth0", "21", "anonymous", anon, "", "f.bin", true}},
      {"ftp://[::1/f.bin", {"[::1", "21", "anonymous", anon, "", "f.bin", true}},
      {"ftp://[::1]x/f.bin", {"[::1]x", "21", "anonymous", anon, "", "f.bin", true}},
      {"ftp://[h.test]:21/f.bin", {"[h.test]:21", "21", "anonymous", anon, "", "f.bin", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const FtpUrlParts p = SplitFTPURL(c.url, anon);
    EXPECT_EQ(p.hostName, c.parts.hostName);
    EXPECT_EQ(p.port, c.parts.port);
    EXPECT_EQ(p.userName, c.parts.userName);
    EXPECT_EQ(p.passWord, c.parts.passWord);
    EXPECT_EQ(p.hostDirName, c.parts.hostDirName);
    EXPECT_EQ(p.hostFileName, c.parts.hostFileName);
    EXPECT_EQ(p.binary, c.parts.binary);
  }
}

TEST(FtpUrl, PartsThatWouldSplitACommandLineAreNamed) {
  const FtpUrlParts clean = SplitFTPURL("ftp://bob:pw@server:2121/pub/a.bin", "anon");
  EXPECT_EQ(FtpEntryProblem(clean, ""), QByteArray());
  EXPECT_EQ(FtpEntryProblem(clean, "proxy.test"), QByteArray());
  const struct {
    QByteArray url;
    const char* part;
  } cases[] = {
      {"ftp://bob\r\nDELE x:pw@server/a.bin", "user name"},
      {QByteArray("ftp://bob:p\0w@server/a.bin", 27), "password"},
      {"ftp://ser\nver/a.bin", "host"},
      {"ftp://server:21\r/a.bin", "port"},
      {"ftp://server/pub\r\nDELE victim.txt/a.bin", "directory"},
      {"ftp://server/pub/a\nb.bin", "file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(FtpEntryProblem(SplitFTPURL(c.url, "anon"), ""),
              "Invalid URL: its " + QByteArray(c.part) + " holds a line break or NUL byte.");
  }
  EXPECT_EQ(FtpEntryProblem(clean, "proxy\r\n.test"),
            QByteArray("Invalid FTP proxy host: it holds a line break or NUL byte."));
  // A host in brackets must be a usable IPv6 address.
  EXPECT_EQ(FtpEntryProblem(SplitFTPURL("ftp://[::1]:2121/a.bin", "anon"), ""), QByteArray());
  EXPECT_EQ(FtpEntryProblem(SplitFTPURL("ftp://[fe80::1%25eth0]/a.bin", "anon"), ""),
            QByteArray("Invalid URL: IPv6 address with a zone index is not supported."));
  EXPECT_EQ(FtpEntryProblem(SplitFTPURL("ftp://[::1/a.bin", "anon"), ""),
            QByteArray("Invalid URL: Malformed IPv6 address in URL."));
}

TEST(FtpUrl, BracketedHostsAreJudgedLikeHttpOnes) {
  EXPECT_EQ(http::HostLiteralError(SplitFTPURL("ftp://[::1]:2121/f.bin", "anon").hostName), QByteArray());
  EXPECT_EQ(http::HostLiteralError(SplitFTPURL("ftp://server/f.bin", "anon").hostName), QByteArray());
  EXPECT_EQ(http::HostLiteralError(SplitFTPURL("ftp://[fe80::1%25eth0]/f.bin", "anon").hostName),
            QByteArray(http::kIpv6ZoneIndexText));
  for (const char* url :
       {"ftp://[::1/f.bin", "ftp://[::1]x/f.bin", "ftp://[h.test]/f.bin", "ftp://[::g]/f.bin"}) {
    EXPECT_EQ(http::HostLiteralError(SplitFTPURL(url, "anon").hostName), QByteArray(http::kMalformedIpv6Text))
        << url;
  }
}

TEST(FtpUrl, TextExtensionsPickAsciiMode) {
  EXPECT_EQ(ExtensionFromURL("ftp://h/a/readme.TXT"), QByteArray(".TXT"));
  EXPECT_EQ(ExtensionFromURL("ftp://h/a.d/README"), QByteArray());
  EXPECT_EQ(ExtensionFromURL("ftp://h/a/readme.txt.zip"), QByteArray(".zip"));
  for (const char* ext : {".TXT", ".bat",  ".C",   ".cgi", ".HTM",  ".html",  ".INI",   ".PAS", ".BAS",
                          ".PHP", ".NFO",  ".ASP", ".CPP", ".CFM",  ".CSS",   ".DHTML", ".DIZ", ".h",
                          ".MAK", ".PHP3", ".PL",  ".SFV", ".SHTM", ".SHTML", ".TCL",   ".xml"}) {
    EXPECT_TRUE(IsTextExtension(ext)) << ext;
  }
  for (const char* ext : {"", ".", ".zip", ".TXT2", ".hpp", "TXT", ".cc"})
    EXPECT_FALSE(IsTextExtension(ext)) << ext;
}

TEST(FtpOutcome, TextsSuccessAndRemoval) {
  struct Case {
    const char* name;
    FtpTransferResult result;
    const char* text;
    bool success;
    bool removeHead;
  };
  const auto result = [](bool ok, const char* reply, std::int64_t remote, std::int64_t local,
                         bool binary = true) {
    FtpTransferResult r;
    r.returnedTrue = ok;
    r.lastResponse = reply;
    r.remoteSize = remote;
    r.localSize = local;
    r.binary = binary;
    return r;
  };
  FtpTransferResult cancelled = result(false, "426 Operation aborted.", 100, 40);
  cancelled.cancelled = true;
  const Case cases[] = {
      {"complete", result(true, "226 Transfer complete.", 100, 100), "Downloaded successfully", true, true},
      {"empty file", result(true, "226 Transfer complete.", 0, 0), "Downloaded successfully", true, true},
      {"refused", result(false, "550 Failed to open file.", 100, -1), "Error! 550 Failed to open file.",
       false, true},
      {"time-out", result(false, "426 Timeout", 100, 30), "Error! 426 Timeout", false, true},
      {"exception while starting", result(false, "", 100, -1), "Error! ", false, true},
      {"226 for a short file", result(true, "226 Transfer complete.", 100, 60),
       "Error! incomplete download, the local file has 60 of 100 bytes", false, true},
      {"226 and no file", result(true, "226 Transfer complete.", 100, -1),
       "Error! incomplete download, the local file has 0 of 100 bytes", false, true},
      {"more than reported", result(true, "226 Transfer complete.", 100, 150),
       "Error! the local file has 150 bytes, more than the 100 the server reported", false, true},
      {"ASCII sizes differ by line ends", result(true, "226 Transfer complete.", 100, 104, false),
       "Downloaded successfully", true, true},
      {"beyond 4 GiB", result(true, "226 Transfer complete.", 5000000000LL, 5000000000LL),
       "Downloaded successfully", true, true},
      {"cancelled", cancelled, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemOutcome o = DecideFtpOutcome(c.result);
    EXPECT_EQ(o.text, QByteArray(c.text));
    EXPECT_EQ(o.success, c.success);
    EXPECT_EQ(o.removeHead, c.removeHead);
  }
  EXPECT_EQ(FtpSizeFailureText("550 Could not get file size."),
            QByteArray("Could not get filesize from FTP server. (550 Could not get file size.)"));
}

}  // namespace
}  // namespace app
