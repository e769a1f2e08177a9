/*
 * Exercises THttpResponseReader by turning its events for one input into a single transcript
 * string and comparing that with the expected text. Transcript starts the reader, then offers it
 * each piece of the input and records every event. Body runs are joined, so the text does not
 * depend on how the body was split. A final zero-length call lets a body that ended with the input
 * report its end. The text closes with the count of bytes the reader never used. Two tables cover
 * how each kind of answer is framed and how the header limits end a read.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/HttpResponseReader.h"

namespace http {
namespace {

using TEvent = THttpResponseReader::TEvent;
using TFraming = THttpResponseReader::TFraming;

// What the reader reports for `input` given in pieces of `step` bytes, as one
// text: "F<line>" first line, "L<line>" header line, "I" interim end, "E<framing>"
// header end, "H<line>" header-less body, "B<bytes>" body (runs joined), "D"
// document end, "M<text>" malformed, "T" too large, each followed by '|'; then
// "rest=<n>": the bytes left unread at the end.
std::string Transcript(const std::string& input, size_t step, bool head = false,
                       const THttpResponseReader::TLimits& limits = {}) {
  THttpResponseReader reader;
  reader.Start(head, limits);
  std::string out;
  std::string body;
  // Body runs are buffered and written out only when another event arrives, so one body shows as a
  // single "B" entry whatever the piece size.
  const auto flushBody = [&] {
    if (!body.empty()) out += "B" + body + "|";
    body.clear();
  };
  size_t pos = 0;
  bool stopped = false;
  // pos only moves by what the reader reports as used. Bytes the reader leaves untouched are
  // offered again within the same piece.
  while (pos < input.size() && !stopped) {
    const size_t end = std::min(input.size(), pos + step);
    while (pos < end && !stopped) {
      std::int64_t used = 0;
      const TEvent event = reader.Next(input.data() + pos, static_cast<std::int64_t>(end - pos), &used);
      // The reader must never claim more bytes than it was offered.
      EXPECT_LE(pos + static_cast<size_t>(used), end);
      pos += static_cast<size_t>(used);
      if (event == TEvent::Body) {
        // These checks require body data to point into the bytes already consumed from the
        // caller's buffer, not elsewhere.
        EXPECT_GE(reader.BodyData(), input.data());
        EXPECT_LE(reader.BodyData() + reader.BodyLength(), input.data() + pos);
        body.append(reader.BodyData(), static_cast<size_t>(reader.BodyLength()));
        continue;
      }
      // NeedMore is skipped so that a body split across pieces stays joined.
      if (event != TEvent::NeedMore) flushBody();
      const std::string line = reader.Line().toStdString();
      switch (event) {
        case TEvent::NeedMore:
          // A NeedMore that takes no byte means the reader will not take any more of this input.
          // The whole transcript ends there, and the unread bytes show up in "rest=".
          if (used == 0) stopped = true;
          break;
        case TEvent::FirstLine:
          out += "F" + line + "|";
          break;
        case TEvent::HeaderLine:
          out += "L" + line + "|";
          break;
        case TEvent::InterimEnd:
          out += "I|";
          break;
        case TEvent::HeaderEnd:
          out += "E" + std::to_string(static_cast<int>(reader.Framing())) + "|";
          break;
        case TEvent::HeaderlessBody:
          out += "H" + line + "|";
          break;
        case TEvent::DocumentEnd:
          out += "D|";
          break;
        case TEvent::Malformed:
          out += "M" + reader.ErrorText().toStdString() + "|";
          break;
        case TEvent::TooLarge:
          out += "T|";
          break;
        case TEvent::Body:
          break;
      }
    }
  }
  // A length reaches its end without further bytes.
  if (!stopped) {
    std::int64_t used = 0;
    // The reader is offered zero bytes here. If its body was complete when the input ran out, it
    // reports the document end on this call rather than on the last one.
    if (reader.Next(input.data() + pos, 0, &used) == TEvent::DocumentEnd) {
      flushBody();
      out += "D|";
    }
  }
  flushBody();
  // rest is the number of input bytes the reader never used, for example the start of a following
  // answer.
  return out + "rest=" + std::to_string(input.size() - pos);
}

TEST(HttpResponseReaderTest, FramesEachKindOfAnswer) {
  const std::string none = std::to_string(static_cast<int>(TFraming::None));
  const std::string length = std::to_string(static_cast<int>(TFraming::Length));
  const std::string chunked = std::to_string(static_cast<int>(TFraming::Chunked));
  const std::string toClose = std::to_string(static_cast<int>(TFraming::ToClose));
  const std::string unsupported = std::to_string(static_cast<int>(TFraming::Unsupported));
  struct Case {
    const char* name;
    std::string in;
    bool head;
    std::string out;
  };
  // Take the "two lengths" row: the reader uses the second Content-Length line and reports the
  // conflict. Only "\r\n" and the five body bytes are left, hence rest=7. A 304, a HEAD answer or
  // a zero length gives framing None and no body, while an HTTP/1.0 100 is treated as the final
  // answer.
  const Case cases[] = {
      {"length, the next answer left unread", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", false,
       "FHTTP/1.1 200 OK|LContent-Length: 3|E" + length + "|Babc|D|rest=4"},
      {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nab", false,
       "FHTTP/1.0 200 OK|LContent-Length: 2|E" + length + "|Bab|D|rest=0"},
      {"chunked wins over a length, what follows its end is not read",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nX",
       false,
       "FHTTP/1.1 200 OK|LContent-Length: 99|LTransfer-Encoding: Chunked|E" + chunked + "|Babc|D|rest=1"},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nabc", false, "FHTTP/1.1 200 OK|E" + toClose + "|Babc|rest=0"},
      {"a 304 without length has no body", "HTTP/1.1 304 Not Modified\r\n\r\nX", false,
       "FHTTP/1.1 304 Not Modified|E" + none + "|rest=1"},
      {"a 302 with a length has one", "HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\nX", false,
       "FHTTP/1.1 302 Found|LContent-Length: 1|E" + length + "|BX|D|rest=0"},
      {"an answer to HEAD has none", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true,
       "FHTTP/1.1 200 OK|LContent-Length: 5|E" + none + "|rest=0"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "FHTTP/1.1 200 OK|LContent-Length: 0|E" + none + "|rest=0"},
      {"interim answers before the real one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nab", false,
       "FHTTP/1.1 100 Continue|I|FHTTP/1.1 200 OK|E" + toClose + "|Bab|rest=0"},
      {"a 100 of HTTP/1.0 is an answer", "HTTP/1.0 100 Continue\r\n\r\nab", false,
       "FHTTP/1.0 100 Continue|E" + none + "|rest=2"},
      {"a document without header", "<html><body>\r\nrest", false, "H<html><body>|Brest|rest=0"},
      {"an unsupported coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", false,
       "FHTTP/1.1 200 OK|LTransfer-Encoding: gzip|E" + unsupported + "|rest=2"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcde", false,
       "FHTTP/1.1 200 OK|LContent-Length: 5|MConflicting Content-Length values|rest=7"},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:  2\r\n\r\nab", false,
       "FHTTP/1.1 200 OK|LContent-Length: 2|Lcontent-length:  2|E" + length + "|Bab|D|rest=0"},
      {"a malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "FHTTP/1.1 200 OK|LTransfer-Encoding: chunked|E" + chunked + "|MMalformed chunked body|rest=4"},
  };
  for (const Case& c : cases) {
    // Each row is read whole, then byte by byte, then in 3-byte pieces.
    for (size_t step : {c.in.size(), size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      std::string got = Transcript(c.in, step, c.head);
      // Where the reader stopped is only exact when it saw everything at once.
      if (step != c.in.size()) got = got.substr(0, got.rfind("rest="));
      // The expectation is cut at "rest=" just like the result, so the pieced runs compare only
      // the events.
      const std::string want = step != c.in.size() ? c.out.substr(0, c.out.rfind("rest=")) : c.out;
      EXPECT_EQ(got, want);
    }
  }
}

// The limits here are 100 header bytes, 3 header lines and 16 bytes per line.
TEST(HttpResponseReaderTest, KeepsTheHeaderWithinItsBounds) {
  THttpResponseReader::TLimits limits;
  limits.maxHeaderBytes = 100;
  limits.maxHeaderLines = 3;
  limits.maxLineLength = 16;
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A long line is cut to its first 16 bytes, "X: 0123456789abc", and reading goes on. The fourth
  // line, C, is past the 3-line bound, which leaves the final "\r\n", so rest=2. The lines of
  // interim answers count toward the same bounds, so the second 100 is stopped.
  const Case cases[] = {
      {"a long line keeps its head", "HTTP/1.1 200 OK\r\nX: 0123456789abcdefgh\r\n\r\n",
       "FHTTP/1.1 200 OK|LX: 0123456789abc|E" + std::to_string(static_cast<int>(TFraming::ToClose)) +
           "|rest=0"},
      {"too many lines", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
       "FHTTP/1.1 200 OK|LA: 1|LB: 2|T|rest=2"},
      {"too many bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a'), "FHTTP/1.1 200 OK|T|rest=0"},
      {"interim answers count", std::string("HTTP/1.1 100 C\r\n\r\n") + "HTTP/1.1 100 C\r\n\r\n",
       "FHTTP/1.1 100 C|I|FHTTP/1.1 100 C|T|rest=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These rows are fed whole, so the "rest=" counts are exact.
    EXPECT_EQ(Transcript(c.in, c.in.size(), false, limits), c.out);
  }
  // Byte by byte, a line that never ends is stopped at the byte bound all the same.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(500, 'a');
  // Fed one byte at a time, the line never ends, so only the 100-byte header bound can stop it.
  EXPECT_NE(Transcript(endless, 1, false, limits).find("T|"), std::string::npos);
}

}  // namespace
}  // namespace http
