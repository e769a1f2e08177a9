#pragma once

#include <QString>

#include <cstdint>
#include <vector>

#include "platform/Stream.h"

namespace app {

// Writes a new version of a file over the old one from its start, without
// losing the old bytes early: while the new bytes equal the old ones nothing on
// disk changes; at the first difference the old rest is cut off and writing
// goes on from there. So a transfer cut short keeps every byte the two versions
// share, and the old file stays whole when the new one is the same document.
// Used when a resume is answered with the whole document.
class RewriteStream : public platform::TStream {
 public:
  // `file` (not owned) stays open for as long as this stream is used.
  explicit RewriteStream(platform::TFileStream* file);
  ~RewriteStream() override;

  // No byte of the old file has been changed or removed so far.
  bool OldBytesIntact() const { return !m_diverged; }
  // Cuts off what is left of the old file behind the new document's end.
  bool Finish();

  bool Write(const char* data, std::int64_t len) override;
  std::int64_t Read(char* data, std::int64_t len) override;
  std::int64_t Size() override;
  bool SetSize(std::int64_t size) override;
  std::int64_t Position() override;
  bool Seek(std::int64_t pos) override;
  bool Flush() override;
  QString ErrorText() const override;

 private:
  bool Diverge();

  platform::TFileStream* m_file;
  std::int64_t m_oldSize;
  std::int64_t m_pos = 0;  // where the next new byte goes
  bool m_diverged = false;
  bool m_positioned = false;  // m_file's position is m_pos
  std::vector<char> m_old;    // old bytes being compared
  QString m_error;
};

}  // namespace app
