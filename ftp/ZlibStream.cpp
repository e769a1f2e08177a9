/*
 * Keeps one zlib inflate stream and a 64 KiB output buffer in a heap State, so Inflate can be
 * called again and again with successive pieces of input. Each call pushes every block of output
 * it gets to the caller's sink. Once the stream's end is reached, m_finished makes later input be
 * ignored. Deflate stands apart and compresses a whole buffer in one call.
 */
#include "ftp/ZlibStream.h"

#include <zlib.h>

#include <algorithm>

namespace ftp {
namespace {
constexpr int kOutputSize = 64 * 1024;
}  // namespace

struct TZlibStream::State {
  z_stream stream{};
  bool ready = false;
  char output[kOutputSize];
};

TZlibStream::TZlibStream() : m_state(std::make_unique<State>()) {
  // When initialisation fails, `ready` stays false: every Inflate then reports an error, and the
  // destructor ends only a stream that was set up.
  m_state->ready = inflateInit(&m_state->stream) == Z_OK;
}

TZlibStream::~TZlibStream() {
  if (m_state->ready) inflateEnd(&m_state->stream);
}

bool TZlibStream::Inflate(const char* data, std::int64_t len,
                          const std::function<bool(const char*, std::int64_t)>& sink, QByteArray& error) {
  if (!m_state->ready) {
    error = "zlib could not be initialised";
    return false;
  }
  z_stream& z = m_state->stream;
  while (len > 0 && !m_finished) {
    // avail_in is a uInt, so longer input is fed in pieces of at most 2^30 bytes.
    const auto piece = static_cast<uInt>(std::min<std::int64_t>(len, 1 << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = piece;
    // The inner loop runs while input is left or the output buffer came back full, because a full
    // buffer can mean more output is still pending.
    do {
      z.next_out = reinterpret_cast<Bytef*>(m_state->output);
      z.avail_out = kOutputSize;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        error = z.msg ? QByteArray(z.msg) : QByteArray("invalid compressed data");
        return false;
      }
      const std::int64_t produced = kOutputSize - z.avail_out;
      if (produced > 0 && !sink(m_state->output, produced)) {
        error = "the output could not be written";
        return false;
      }
      if (rc == Z_STREAM_END) {
        m_finished = true;
        break;
      }
      // Z_BUF_ERROR with no output means no progress can be made with what was given, so the loop
      // stops instead of spinning and waits for more input.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    const std::int64_t used = piece - z.avail_in;
    data += used;
    len -= used;
    if (used == 0) break;
  }
  return true;
}

bool TZlibStream::Deflate(const QByteArray& data, QByteArray& out, QByteArray& error) {
  // compressBound is the worst case, so compress cannot run out of room; the buffer is shrunk to
  // the real size afterwards.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  out.resize(static_cast<qsizetype>(size));
  const int rc = compress(reinterpret_cast<Bytef*>(out.data()), &size,
                          reinterpret_cast<const Bytef*>(data.constData()), static_cast<uLong>(data.size()));
  if (rc != Z_OK) {
    out.clear();
    error = rc == Z_MEM_ERROR ? "not enough memory" : "compression failed";
    return false;
  }
  out.resize(static_cast<qsizetype>(size));
  return true;
}

}  // namespace ftp
