#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace ftp {

// zlib-format (RFC 1950) inflation fed piece by piece, for compressed
// transfer mode, plus one-shot deflation for uploads.
class TZlibStream {
 public:
  TZlibStream();
  ~TZlibStream();
  TZlibStream(const TZlibStream&) = delete;
  TZlibStream& operator=(const TZlibStream&) = delete;

  // Inflates `len` bytes and hands each piece of output to `sink`, which
  // returns false to stop. False with `error` set when the data is not valid
  // zlib data or the sink stopped. Bytes after the end of the stream are
  // ignored.
  bool Inflate(const char* data, std::int64_t len, const std::function<bool(const char*, std::int64_t)>& sink,
               QByteArray& error);
  // True once the whole compressed stream (its checksum included) has been read.
  bool Finished() const { return m_finished; }

  // Compresses `data` at the default level.
  static bool Deflate(const QByteArray& data, QByteArray& out, QByteArray& error);

 private:
  struct State;
  std::unique_ptr<State> m_state;
  bool m_finished = false;
};

}  // namespace ftp
