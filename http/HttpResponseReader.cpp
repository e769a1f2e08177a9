/*
 * Reads one HTTP response incrementally. Next dispatches on the phase: header bytes are gathered
 * into lines by TakeLine, and each complete line becomes an event through HeaderLineEvent,
 * FieldEvent and EndOfHeader. Once the body's framing is fixed, runs of the body come out of
 * NextBodyEvent. A partial line, the header counts and the framing persist between calls, and
 * Start must be called before each answer because it resets all of them. Fail leaves the reader in
 * a phase where Next takes nothing more.
 */
#include "http/HttpResponseReader.h"

#include <algorithm>
#include <cstring>

namespace http {

void THttpResponseReader::Start(bool headRequest, const TLimits& limits) {
  *this = THttpResponseReader();
  m_limits = limits;
  m_headRequest = headRequest;
}

THttpResponseReader::TEvent THttpResponseReader::Next(const char* data, std::int64_t len,
                                                      std::int64_t* used) {
  *used = 0;
  // Cleared on every call so that a run from the previous call is never left visible next to a
  // non-body event.
  m_bodyData = nullptr;
  m_bodyLength = 0;
  switch (m_phase) {
    case TPhase::FirstLine:
    case TPhase::HeaderLines:
      if (!TakeLine(data, len, used)) {
        // A line with no line feed yet has still been counted, so an endless header line fails
        // here instead of waiting forever.
        if (m_headerBytes > m_limits.maxHeaderBytes)
          return Fail(TEvent::TooLarge, "Response header too large");
        return TEvent::NeedMore;
      }
      return HeaderLineEvent();
    case TPhase::Body:
      return NextBodyEvent(data, len, used);
    case TPhase::Done:
    case TPhase::Failed:
      break;
  }
  return TEvent::NeedMore;
}

bool THttpResponseReader::TakeLine(const char* data, std::int64_t len, std::int64_t* used) {
  if (len <= 0) return false;
  m_begun = true;
  const auto* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(len)));
  const std::int64_t take = lf ? lf - data + 1 : len;
  *used = take;
  // Each addition is capped at maxHeaderBytes + 1, which is enough to pass the limit; the next
  // check then fails the reader, so the int count stays small.
  m_headerBytes += static_cast<int>(std::min<std::int64_t>(take, m_limits.maxHeaderBytes + 1));
  const std::int64_t text = lf ? take - 1 : take;
  // For example, with maxLineLength 8190 and 8000 bytes already held, room is 190: of 500 more
  // bytes only 190 are kept.
  const std::int64_t room = std::max<std::int64_t>(0, m_limits.maxLineLength - m_line.size());
  m_line.append(data, static_cast<qsizetype>(std::min(text, room)));
  if (!lf) return false;
  // The carriage return is dropped only when the whole text fit, so a truncated line never loses a
  // byte from its middle.
  if (m_line.endsWith('\r') && (text <= room)) m_line.chop(1);
  m_event = m_line;
  m_line.clear();
  return true;
}

THttpResponseReader::TEvent THttpResponseReader::HeaderLineEvent() {
  ++m_headerLines;
  if (m_headerBytes > m_limits.maxHeaderBytes || m_headerLines > m_limits.maxHeaderLines) {
    return Fail(TEvent::TooLarge, "Response header too large");
  }
  if (m_phase == TPhase::FirstLine) {
    m_phase = TPhase::HeaderLines;
    // This compares the first six bytes regardless of case, so "<html><head>" matches.
    if (m_event.left(6).toUpper() == "<HTML>") {
      // An old server's document without any header: it runs to the close.
      m_framing = TFraming::ToClose;
      m_phase = TPhase::Body;
      return TEvent::HeaderlessBody;
    }
    if (m_event.isEmpty()) return EndOfHeader();
    TStatusLine status;
    m_hasStatus = ParseStatusLine(m_event, status);
    // A failed parse keeps the earlier status, such as the 100 of an interim answer.
    if (m_hasStatus) m_status = status;
    return TEvent::FirstLine;
  }
  if (m_event.isEmpty()) return EndOfHeader();
  return FieldEvent();
}

THttpResponseReader::TEvent THttpResponseReader::FieldEvent() {
  m_hasField = SplitHeaderField(m_event, m_fieldName, m_fieldValue);
  if (!m_hasField) return TEvent::HeaderLine;
  if (m_fieldName == "content-length") {
    const std::int64_t length = ParseContentLength(m_fieldValue);
    // Which one frames the body cannot be known; the same one twice is fine.
    if (m_contentLengthSeen && length != m_contentLength) {
      return Fail(TEvent::Malformed, "Conflicting Content-Length values");
    }
    m_contentLengthSeen = true;
    m_contentLength = length;
  } else if (m_fieldName == "transfer-encoding") {
    m_transferEncoding = m_fieldValue;
    // A later Transfer-Encoding line replaces an earlier one rather than adding to it.
    m_chunked = TransferFraming(m_fieldValue) == TTransferFraming::tfChunked;
  }
  return TEvent::HeaderLine;
}

THttpResponseReader::TEvent THttpResponseReader::EndOfHeader() {
  const int s = m_status.code;
  if (m_status.version == "1.1" && s == 100) {
    // An interim answer: the next line is a first line again.
    m_phase = TPhase::FirstLine;
    // The length is reset so that the final answer's own Content-Length is judged.
    m_contentLength = -1;
    m_contentLengthSeen = false;
    return TEvent::InterimEnd;
  }
  // For example, a 302 without a length has no body, a 302 with length 50 is read as 50 bytes, and
  // a HEAD answer never has one. A zero length means no body even when chunked.
  const bool noBody = (m_contentLength == -1 &&
                       (s < 200 || s == 204 || s == 301 || s == 302 || s == 304 || s == 401 || s == 407)) ||
                      m_contentLength == 0 || m_headRequest;
  if (noBody) {
    m_framing = TFraming::None;
    m_phase = TPhase::Done;
  } else if (TransferFraming(m_transferEncoding) == TTransferFraming::tfUnsupported) {
    // Handing such a body on as it came would pass encoded bytes off as the document.
    m_framing = TFraming::Unsupported;
    m_phase = TPhase::Failed;
    m_error = "Unsupported transfer coding \"" + m_transferEncoding + "\"";
  } else if (m_chunked) {
    m_framing = TFraming::Chunked;
    m_chunks.Reset();
    m_phase = TPhase::Body;
  } else if (m_contentLength >= 0) {
    m_framing = TFraming::Length;
    m_bodyLeft = m_contentLength;
    m_phase = TPhase::Body;
  } else {
    m_framing = TFraming::ToClose;
    m_phase = TPhase::Body;
  }
  return TEvent::HeaderEnd;
}

THttpResponseReader::TEvent THttpResponseReader::NextBodyEvent(const char* data, std::int64_t len,
                                                               std::int64_t* used) {
  switch (m_framing) {
    case TFraming::Length:
      // Tested before len so that DocumentEnd comes even with no bytes given.
      if (m_bodyLeft == 0) {
        m_phase = TPhase::Done;
        return TEvent::DocumentEnd;
      }
      if (len <= 0) return TEvent::NeedMore;
      m_bodyData = data;
      // For example, with 100 bytes left and 300 given, 100 are reported and used, and 200 stay
      // with the caller.
      m_bodyLength = std::min(len, m_bodyLeft);
      m_bodyLeft -= m_bodyLength;
      *used = m_bodyLength;
      return TEvent::Body;
    case TFraming::Chunked:
      // Feed may consume only chunk-size lines without yielding data, so the loop continues until
      // a run appears; *used accumulates across turns.
      while (len > 0 && !m_chunks.Done() && !m_chunks.Malformed()) {
        const std::int64_t took = m_chunks.Feed(data, len, &m_bodyData, &m_bodyLength);
        *used += took;
        data += took;
        len -= took;
        if (m_bodyLength > 0) return TEvent::Body;
      }
      if (m_chunks.Malformed()) return Fail(TEvent::Malformed, "Malformed chunked body");
      if (m_chunks.Done()) {
        m_phase = TPhase::Done;
        return TEvent::DocumentEnd;
      }
      return TEvent::NeedMore;
    case TFraming::ToClose:
      // This framing never ends by itself; only the closing of the connection ends the document.
      if (len <= 0) return TEvent::NeedMore;
      m_bodyData = data;
      m_bodyLength = len;
      *used = len;
      return TEvent::Body;
    case TFraming::None:
    case TFraming::Unsupported:
      break;
  }
  return TEvent::NeedMore;
}

THttpResponseReader::TEvent THttpResponseReader::Fail(TEvent event, const QByteArray& text) {
  m_phase = TPhase::Failed;
  m_error = text;
  return event;
}

}  // namespace http
