/*
 * A state machine walks the size line, the rest of that line, the chunk data and the line after
 * it, then starts again. It keeps its place in members, so a Feed may stop at any byte and the
 * next one resumes there. Each call returns at most one run of data, pointing into the caller's
 * buffer. It stops right after that run, so the caller can pass it on before feeding the remaining
 * bytes.
 */
#include "http/ChunkDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/Url.h"

namespace http {

void TChunkDecoder::Reset() { *this = TChunkDecoder(); }

std::int64_t TChunkDecoder::Feed(const char* data, std::int64_t len, const char** dataStart,
                                 std::int64_t* dataLen) {
  *dataStart = nullptr;
  *dataLen = 0;
  std::int64_t i = 0;
  while (i < len && !m_malformed && m_state != THttpChunkState::httpChunkDone) {
    switch (m_state) {
      case THttpChunkState::httpChunkSize: {
        const char c = data[i];
        if (!IsHexDigit(c)) {
          if (!m_sawDigit) {
            m_malformed = true;
            return i;
          }
          m_state = THttpChunkState::httpChunkExtension;
          m_lineBytes = 0;
          // The non-digit is not consumed: the extension state's line-feed search starts at it.
          // With "1a;x\r\n", for example, the length is 26 and ";x\r" is skipped.
          break;  // the byte is read again as part of the extension
        }
        // This rejects before multiplying whenever length*16+15 could pass the int64 maximum, so
        // the size can never wrap.
        if (m_length > (std::numeric_limits<std::int64_t>::max() - 15) / 16) {
          m_malformed = true;
          return i;
        }
        m_length = m_length * 16 + HexDigitValue(c);
        m_sawDigit = true;
        ++i;
        break;
      }
      case THttpChunkState::httpChunkExtension:
      case THttpChunkState::httpChunkDataEnd: {
        const auto* lf = static_cast<const char*>(std::memchr(data + i, '\n', static_cast<size_t>(len - i)));
        const std::int64_t skipped = lf ? (lf - (data + i)) : (len - i);
        m_lineBytes += skipped;
        if (m_lineBytes > kMaxLineSkip) {
          m_malformed = true;
          return i;
        }
        i += skipped;
        if (!lf) break;
        ++i;  // the line feed
        if (m_state == THttpChunkState::httpChunkExtension) {
          m_state = THttpChunkState::httpChunkData;
          m_count = 0;
        } else {
          // For the last chunk "0\r\n\r\n", the data state takes nothing and moves on at once. The
          // empty line after it then ends the body here, with its length 0.
          m_state = m_length == 0 ? THttpChunkState::httpChunkDone : THttpChunkState::httpChunkSize;
          m_length = 0;
          m_count = 0;
          m_sawDigit = false;
        }
        break;
      }
      case THttpChunkState::httpChunkData: {
        // Bounded by both what the chunk still owes and what this call was given; a chunk split
        // over several Feeds is handed back in several runs.
        const std::int64_t take = std::min(m_length - m_count, len - i);
        m_count += take;
        if (m_count == m_length) {
          m_state = THttpChunkState::httpChunkDataEnd;
          m_lineBytes = 0;
        }
        if (take > 0) {
          *dataStart = data + i;
          *dataLen = take;
          return i + take;
        }
        break;
      }
      case THttpChunkState::httpChunkDone:
        break;
    }
  }
  return i;
}

}  // namespace http
