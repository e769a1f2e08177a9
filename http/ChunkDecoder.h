#pragma once

#include <cstdint>

namespace http {

enum class THttpChunkState {
  httpChunkSize,
  httpChunkExtension,
  httpChunkData,
  httpChunkDataEnd,
  httpChunkDone
};

// Incremental reader of a chunked body, fed with the bytes as they arrive.
// Data bytes are handed back in place (no copy). A size line is hexadecimal
// digits followed by anything up to its line feed; the line after the data is
// skipped up to its line feed; after the last chunk (size 0) the line that
// ends it is read and everything after it is ignored.
//
// Framing that cannot be right makes the body malformed, after which nothing
// more is read: a size line without a digit, a size beyond 63 bits, or a size,
// extension or line-end text longer than kMaxLineSkip bytes.
class TChunkDecoder {
 public:
  static constexpr std::int64_t kMaxLineSkip = 8190;

  void Reset();

  // Reads from data[0..len). Returns how many bytes were used; when a run of
  // chunk data is among them, *dataStart/*dataLen describe it (it always ends
  // the used bytes). *dataLen is 0 when none. Call again with the rest while
  // it is not empty and neither Done() nor Malformed().
  std::int64_t Feed(const char* data, std::int64_t len, const char** dataStart, std::int64_t* dataLen);

  THttpChunkState State() const { return m_state; }
  bool Done() const { return m_state == THttpChunkState::httpChunkDone; }
  bool Malformed() const { return m_malformed; }
  std::int64_t ChunkLength() const { return m_length; }

 private:
  THttpChunkState m_state = THttpChunkState::httpChunkSize;
  std::int64_t m_length = 0;  // size of the current chunk
  std::int64_t m_count = 0;   // its data bytes read so far
  std::int64_t m_lineBytes = 0;
  bool m_sawDigit = false;
  bool m_malformed = false;
};

}  // namespace http
