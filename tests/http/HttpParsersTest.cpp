/*
 * Table-driven checks of the chunked-body decoder, the header-field helpers and the
 * Accept-Encoding builder. Decode offers a decoder input in fixed-size pieces and collects the
 * data runs that Feed reports. Each call to Feed returns how many bytes it used and may point at a
 * run of decoded data. The loops stop once the decoder reports Done or Malformed, so bytes after
 * the last chunk or after an error are never offered. Most tables are run at several piece sizes,
 * so a result must not depend on where the input is split.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/ChunkDecoder.h"
#include "http/ContentCoding.h"
#include "http/HttpHeaderParser.h"

namespace http {
namespace {

// Feeds `input` in pieces of `step` bytes; returns the data, or "MALFORMED".
std::string Decode(const std::string& input, size_t step, TChunkDecoder& d) {
  std::string out;
  // The piece loop also ends on Done or Malformed, so whatever follows the terminating chunk is
  // never fed.
  for (size_t pos = 0; pos < input.size() && !d.Done() && !d.Malformed(); pos += step) {
    const char* p = input.data() + pos;
    std::int64_t len = static_cast<std::int64_t>(std::min(step, input.size() - pos));
    // Feed can use fewer bytes than it is offered, for example when it stops at the end of a data
    // run, so the rest of the same piece is offered again until it is used up.
    while (len > 0 && !d.Done() && !d.Malformed()) {
      const char* run;
      std::int64_t runLen;
      const std::int64_t used = d.Feed(p, len, &run, &runLen);
      // The run pointer can be null when a call yields no data; the empty literal keeps append
      // from reading through a null pointer.
      out.append(run ? run : "", static_cast<size_t>(runLen));
      p += used;
      len -= used;
    }
  }
  // A malformed result replaces any data already collected, so a table row expects either the full
  // data or the marker, never a mix.
  return d.Malformed() ? "MALFORMED" : out;
}

// Each row is run with pieces of 1, 2 and 7 bytes and one piece larger than any input. The rows
// show that bare line feeds and leading zeros are accepted and that a line end before the size is
// malformed. They also show that the largest int64 size, 7fffffffffffffff, is accepted and yields
// the two bytes present without finishing, while 8000000000000000 is one past that range and is
// malformed.
TEST(ChunkDecoderTest, Table) {
  struct {
    std::string in;
    std::string out;
    bool done;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"5;x=y\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"A\r\n0123456789\r\n1\r\nx\r\n0\r\nTrailer: a\r\n\r\n", "0123456789x", true},
      {"5\nhello\n0\n\n", "hello", true},
      {"0005\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"5\r\nhel", "hel", false},
      {"5\r\nhello\r\n", "hello", false},
      {"\r\n5\r\nhello\r\n0\r\n\r\n", "MALFORMED", false},
      {";ext\r\n", "MALFORMED", false},
      {"8000000000000000\r\n", "MALFORMED", false},
      {"7fffffffffffffff\r\nab", "ab", false},
      {"1;" + std::string(9000, 'x') + "\r\n", "MALFORMED", false},
      {"1\r\nx" + std::string(9000, 'y') + "\r\n", "MALFORMED", false},
  };
  for (const auto& c : cases) {
    // The step 100000 feeds every input whole, so the decoder sees it in one piece.
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{100000}}) {
      TChunkDecoder d;
      EXPECT_EQ(Decode(c.in, step, d), c.out) << c.in.substr(0, 40) << " step " << step;
      EXPECT_EQ(d.Done(), c.done) << c.in.substr(0, 40) << " step " << step;
    }
  }
}

// The status line after the terminating chunk belongs to the next answer, so the decoder must stop
// exactly at the end of the chunked body.
TEST(ChunkDecoderTest, StopsAtTheLastChunkAndIgnoresWhatFollows) {
  TChunkDecoder d;
  const std::string in = "2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
  const char* run;
  std::int64_t runLen;
  std::int64_t used = d.Feed(in.data(), static_cast<std::int64_t>(in.size()), &run, &runLen);
  // The first Feed stops at the end of the first data run and hands back "ab" before reading the
  // next size line.
  EXPECT_EQ(std::string(run, static_cast<size_t>(runLen)), "ab");
  used += d.Feed(in.data() + used, static_cast<std::int64_t>(in.size()) - used, &run, &runLen);
  EXPECT_TRUE(d.Done());
  // 12 is 3 bytes for the size line "2\r\n", 2 for the data, 2 for its line end, 3 for "0\r\n" and
  // 2 for the final empty line, so not one byte of the status line is used.
  EXPECT_EQ(used, 12);
}

// When a line is rejected, only the return value is checked, since s is not compared then. The
// rows show that code stays 0 unless exactly three digits follow the version. They also show that
// an "HTTP/2" line or a lowercase prefix is not taken as a status line.
TEST(HttpHeaderParserTest, StatusLines) {
  struct {
    const char* line;
    bool isStatus;
    const char* version;
    int code;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", true, "1.1", 200, "OK"}, {"HTTP/1.0 404 Not Found", true, "1.0", 404, "Not Found"},
      {"HTTP/1.1 200", true, "1.1", 200, ""},      {"HTTP/1.1  302 Moved", true, "1.1", 302, "Moved"},
      {"HTTP/1.1 2x0 Odd", true, "1.1", 0, "Odd"}, {"HTTP/1.1 20", true, "1.1", 0, ""},
      {"HTTP/1.1 OK", true, "1.1", 0, ""},         {"HTTP/1.1 abc 123456", true, "1.1", 0, "56"},
      {"HTTP/1.0 2000", true, "1.0", 0, ""},       {"HTTP/1.1 200-OK", true, "1.1", 200, "OK"},
      {"HTTP/2 200 OK", false, "", 0, ""},         {"http/1.1 200 OK", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    TStatusLine s;
    EXPECT_EQ(ParseStatusLine(c.line, s), c.isStatus) << c.line;
    if (!c.isStatus) continue;
    EXPECT_EQ(s.version, c.version) << c.line;
    EXPECT_EQ(s.code, c.code) << c.line;
    EXPECT_EQ(s.reason, c.reason) << c.line;
  }
}

// The name is lowercased but keeps spaces before the colon. The split is at the first colon, so
// "a:b" stays whole in the value. Whitespace after the colon is skipped except for the last
// character.
TEST(HttpHeaderParserTest, FieldsLengthsAndRanges) {
  QByteArray name, value;
  EXPECT_TRUE(SplitHeaderField("Content-Type:   text/html", name, value));
  EXPECT_EQ(name, "content-type");
  EXPECT_EQ(value, "text/html");
  EXPECT_TRUE(SplitHeaderField("X Y : a:b", name, value));
  EXPECT_EQ(name, "x y ");
  EXPECT_EQ(value, "a:b");
  EXPECT_TRUE(SplitHeaderField("X:  ", name, value));
  EXPECT_EQ(value, " ");  // the last character is never skipped
  EXPECT_TRUE(SplitHeaderField("X:", name, value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(SplitHeaderField("no colon", name, value));

  struct {
    const char* in;
    std::int64_t want;
  } lengths[] = {{"0", 0},
                 {" 42 ", 42},
                 {"abc", -1},
                 {"", -1},
                 {"-5", -1},
                 {"1e3", -1},
                 {"4294967296", 4294967296LL},
                 {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", -1}};
  // Only a plain non-negative decimal that fits in int64 is a length; surrounding spaces are
  // allowed. Anything else, including an empty string, a sign, an exponent or INT64_MAX plus one,
  // gives -1.
  for (const auto& c : lengths) EXPECT_EQ(ParseContentLength(c.in), c.want) << c.in;

  struct {
    const char* in;
    const char* begin;
    const char* end;
  } ranges[] = {{"bytes 500-999/1000", "500", "999"},
                {"bytes 100-199/1000", "100", "199"},
                {"bytes 0-/5", "0", ""},
                {"bytes */1000", "*", ""},
                {"bytes 7-9", "7", "9"},
                {"x", "", ""}};
  // ParseContentRange only splits the text, without checking it. The begin is taken before '-' and
  // the end between '-' and '/', "*" comes back as the begin, and text without that shape leaves
  // both parts empty.
  for (const auto& c : ranges) {
    QByteArray b, e;
    ParseContentRange(c.in, b, e);
    EXPECT_EQ(b, c.begin) << c.in;
    EXPECT_EQ(e, c.end) << c.in;
  }
}

// The strict parse accepts only the "bytes first-last/total" form with first <= last < total. It
// trims outer spaces and gives total -1 for "*". Every failing row leaves r unchecked.
TEST(HttpHeaderParserTest, StrictByteRangesAndFieldLookup) {
  struct {
    const char* in;
    bool ok;
    std::int64_t first, last, total;
  } cases[] = {{"bytes 1000-4999/5000", true, 1000, 4999, 5000},
               {" bytes 0-0/1 ", true, 0, 0, 1},
               {"bytes 5-9/*", true, 5, 9, -1},
               {"bytes 10-9/20", false, 0, 0, 0},  // last before first
               {"bytes 0-20/20", false, 0, 0, 0},  // past the total
               {"bytes 0-/20", false, 0, 0, 0},    // open end
               {"bytes */20", false, 0, 0, 0},     // unsatisfied-range form
               {"bytes -5/20", false, 0, 0, 0},    // no first
               {"items 0-1/2", false, 0, 0, 0},    // another unit
               {"bytes 0x1-2/3", false, 0, 0, 0},  // not decimal
               {"bytes 1-2", false, 0, 0, 0}};     // no total
  for (const auto& c : cases) {
    TContentRange r;
    EXPECT_EQ(ParseByteContentRange(c.in, r), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.first, c.first) << c.in;
      EXPECT_EQ(r.last, c.last) << c.in;
      EXPECT_EQ(r.total, c.total) << c.in;
    }
  }

  // The lookup is case-insensitive and trims the spaces before the value. When a field repeats,
  // the later value wins, and a missing field gives an empty value.
  const QList<QByteArray> header = {"HTTP/1.1 206 Content-Range: no", "Content-Range: bytes 1-2/3", "X: y",
                                    "content-range:  bytes 4-5/6"};
  EXPECT_EQ(HeaderFieldValue(header, "content-range"), "bytes 4-5/6");  // the last one
  EXPECT_EQ(HeaderFieldValue(header, "x"), "y");
  EXPECT_EQ(HeaderFieldValue(header, "location"), "");
}

// "identity" alone means no transfer framing. "chunked" in any case counts only as the single
// non-identity coding, so another coding or a second "chunked" gives tfUnsupported.
TEST(HttpHeaderParserTest, TransferFramingAndRequestTargets) {
  struct {
    const char* in;
    TTransferFraming want;
  } framings[] = {{"", TTransferFraming::tfNone},
                  {"identity", TTransferFraming::tfNone},
                  {"chunked", TTransferFraming::tfChunked},
                  {" Chunked ", TTransferFraming::tfChunked},
                  {"CHUNKED", TTransferFraming::tfChunked},
                  {"identity, chunked", TTransferFraming::tfChunked},
                  {"gzip, chunked", TTransferFraming::tfUnsupported},
                  {"gzip", TTransferFraming::tfUnsupported},
                  {"chunked, chunked", TTransferFraming::tfUnsupported}};
  for (const auto& c : framings) EXPECT_EQ(TransferFraming(c.in), c.want) << c.in;

  EXPECT_EQ(RequestTarget("/a/b?c=d&e=%41"), "/a/b?c=d&e=%41");  // what may stand stays as it is
  // Everything from '#' on is dropped, so the space inside the fragment never needs encoding.
  EXPECT_EQ(RequestTarget("/p#frag ment"), "/p");
  // The explicit length of 15 keeps the embedded NUL and the bytes after it. Control bytes, space,
  // DEL and bytes above 0x7F become uppercase %XX, and ':' stays as it is.
  EXPECT_EQ(RequestTarget(QByteArray("/a b\r\nX: y\t\0\x7f\x80\xff", 15)),
            "/a%20b%0D%0AX:%20y%09%00%7F%80%FF");
  // Unlike RequestTarget, EncodeUnsafeBytes keeps '#' and what follows it, and only encodes the
  // CR.
  EXPECT_EQ(EncodeUnsafeBytes("h#st\r"), "h#st%0D");
}

// The name is the last path segment before any '?', so a slash inside the query is ignored. An
// empty segment gives "document.htm", and a 301-byte path is cut to 255 bytes.
TEST(HttpHeaderParserTest, DocNamesAndDates) {
  struct {
    const char* path;
    const char* name;
  } names[] = {{"/a/b/file.zip?x=/y", "file.zip"}, {"/", "document.htm"},  {"", "document.htm"},
               {"/dir/", "document.htm"},          {"?q", "document.htm"}, {"/get.php?f=a.zip", "get.php"}};
  for (const auto& c : names) EXPECT_EQ(DocNameFromPath(c.path), c.name) << c.path;
  EXPECT_EQ(DocNameFromPath("/" + QByteArray(300, 'n')).size(), 255);

  // The extension check ignores case and keeps the base as written. A name with no extension gets
  // ".htm" appended, and ".zip" is left alone.
  EXPECT_EQ(HtmlDocName("setup.exe"), "setup.htm");
  EXPECT_EQ(HtmlDocName("SETUP.EXE"), "SETUP.htm");
  EXPECT_EQ(HtmlDocName("index"), "index.htm");
  EXPECT_EQ(HtmlDocName("a.zip"), "a.zip");

  // Dates come out in the fixed HTTP form with an English day and month, two-digit fields and GMT.
  EXPECT_EQ(FormatHttpDate(QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0))), "Mon, 01 Jan 2024 00:00:00 GMT");
}

// Qualities appear only after SetUseQuality and are rounded to at most three decimals, with
// trailing zeros dropped, so 0.12345 gives 0.123 and 0.0005 rounds up to 0.001. A disabled coding
// leaves the list entirely. An unknown coding makes SetQuality return false, and with every coding
// disabled the header value is empty.
TEST(ContentCodingTest, AcceptEncodingAndQualities) {
  THttpContentCoding c;
  EXPECT_EQ(c.AcceptEncoding(), "identity, *");
  c.SetUseQuality(true);
  EXPECT_EQ(c.AcceptEncoding(), "identity;q=1, *;q=0");
  EXPECT_TRUE(c.SetQuality("*", 0.12345));
  EXPECT_EQ(c.AcceptEncoding(), "identity;q=1, *;q=0.123");
  EXPECT_TRUE(c.SetQuality("identity", 0.5));
  EXPECT_TRUE(c.SetCodingEnabled("*", false));
  EXPECT_EQ(c.AcceptEncoding(), "identity;q=0.5");
  EXPECT_FALSE(c.SetQuality("gzip", 1));
  EXPECT_TRUE(c.SetCodingEnabled("identity", false));
  EXPECT_EQ(c.AcceptEncoding(), "");
  EXPECT_EQ(THttpContentCoding::FormatQuality(0.25), "0.25");
  EXPECT_EQ(THttpContentCoding::FormatQuality(1), "1");
  EXPECT_EQ(THttpContentCoding::FormatQuality(0.0005), "0.001");
}

}  // namespace
}  // namespace http
