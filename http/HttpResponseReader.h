#pragma once

#include <QByteArray>

#include <cstdint>

#include "http/ChunkDecoder.h"
#include "http/HttpHeaderParser.h"

namespace http {

// Reads one HTTP response from its bytes as they arrive, without a socket:
// the status line, the header lines, the end of the header, then the body in
// runs that point into the bytes given, and the end of the document. It keeps
// the header within its bounds and frames the body (no body, a length, chunks,
// or everything up to the close), so that its owner only acts on what it reports.
//
// Lines end at a line feed; a carriage return before it is dropped. A line
// longer than TLimits::maxLineLength keeps its first maxLineLength bytes; the
// rest still counts against maxHeaderBytes.
class THttpResponseReader {
 public:
  enum class TEvent {
    NeedMore,        // every byte given was used and nothing is to be reported
    FirstLine,       // Line() starts the header; HasStatusLine() tells whether it is a status line
    HeaderlessBody,  // the first line starts an HTML document without a header: Line() is its start
    HeaderLine,      // Line() is a header line after the first; HasField() when it holds a colon
    InterimEnd,      // an HTTP/1.1 100 answer ended: a first line follows again
    HeaderEnd,       // the empty line: Framing() tells what follows
    Body,            // BodyData()/BodyLength(): a run of the document
    DocumentEnd,     // the document is complete; the bytes after it are not read
    Malformed,       // the answer cannot be right: ErrorText() says why
    TooLarge,        // the header passed its bounds
  };
  enum class TFraming {
    None,         // no body follows (status, zero length or HEAD)
    Length,       // ContentLength() bytes
    Chunked,      // a chunked body, whatever a length says
    ToClose,      // everything up to the end of the connection
    Unsupported,  // a transfer coding other than chunked: nothing more is read
  };
  struct TLimits {
    int maxHeaderBytes = 256 * 1024;  // interim answers included
    int maxHeaderLines = 4000;
    int maxLineLength = 8190;
  };

  // A new answer, to a HEAD request (no body) or not.
  void Start(bool headRequest, const TLimits& limits);
  void Start(bool headRequest) { Start(headRequest, TLimits{}); }

  // Reads from data[0..len) up to the next event and returns it; *used is how
  // many bytes it took. Call again with the rest until NeedMore. After
  // DocumentEnd, Malformed, TooLarge or an Unsupported framing nothing more
  // is taken (NeedMore with *used 0).
  TEvent Next(const char* data, std::int64_t len, std::int64_t* used);

  // Some byte of this answer has been read.
  bool Begun() const { return m_begun; }
  bool InHeader() const { return m_phase == TPhase::FirstLine || m_phase == TPhase::HeaderLines; }
  // The current header line has passed maxLineLength; what arrives of it is dropped.
  bool DroppingLongLine() const { return InHeader() && m_line.size() >= m_limits.maxLineLength; }

  const QByteArray& Line() const { return m_event; }
  bool HasStatusLine() const { return m_hasStatus; }
  const TStatusLine& Status() const { return m_status; }  // of the last status line
  bool HasField() const { return m_hasField; }
  const QByteArray& FieldName() const { return m_fieldName; }  // lowercase
  const QByteArray& FieldValue() const { return m_fieldValue; }

  TFraming Framing() const { return m_framing; }
  std::int64_t ContentLength() const { return m_contentLength; }  // -1 when none was named
  const QByteArray& TransferEncoding() const { return m_transferEncoding; }
  bool Chunked() const { return m_chunked; }  // the transfer coding named is chunked
  // Body bytes still due under Length framing.
  std::int64_t BodyLeft() const { return m_bodyLeft; }

  const char* BodyData() const { return m_bodyData; }
  std::int64_t BodyLength() const { return m_bodyLength; }
  const QByteArray& ErrorText() const { return m_error; }

 private:
  enum class TPhase { FirstLine, HeaderLines, Body, Done, Failed };

  // Gathers a line; true when it ended, which leaves it in m_event.
  bool TakeLine(const char* data, std::int64_t len, std::int64_t* used);
  TEvent HeaderLineEvent();
  TEvent FieldEvent();
  TEvent EndOfHeader();
  TEvent NextBodyEvent(const char* data, std::int64_t len, std::int64_t* used);
  TEvent Fail(TEvent event, const QByteArray& text);

  TLimits m_limits;
  bool m_headRequest = false;
  TPhase m_phase = TPhase::FirstLine;
  bool m_begun = false;
  int m_headerBytes = 0;
  int m_headerLines = 0;
  QByteArray m_line;
  QByteArray m_event;

  bool m_hasStatus = false;
  TStatusLine m_status;
  bool m_hasField = false;
  QByteArray m_fieldName;
  QByteArray m_fieldValue;

  bool m_contentLengthSeen = false;
  std::int64_t m_contentLength = -1;
  QByteArray m_transferEncoding;
  bool m_chunked = false;
  TFraming m_framing = TFraming::None;
  std::int64_t m_bodyLeft = 0;
  TChunkDecoder m_chunks;
  const char* m_bodyData = nullptr;
  std::int64_t m_bodyLength = 0;
  QByteArray m_error;
};

}  // namespace http
