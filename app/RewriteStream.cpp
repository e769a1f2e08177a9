/*
 * Write reads the old bytes back in blocks of at most kCompareBlock and steps over those that
 * match. The first mismatch calls Diverge, which cuts the file at the current position. After
 * that, bytes go straight to the file. m_positioned records whether the file's own position is
 * already m_pos, so writes that follow one another skip the seek. Finish ends the document by
 * cutting off any old bytes past m_pos.
 */
#include "app/RewriteStream.h"

#include <algorithm>
#include <cstring>

namespace app {
namespace {

constexpr std::int64_t kCompareBlock = 64 * 1024;

}  // namespace

RewriteStream::RewriteStream(platform::TFileStream* file)
    : m_file(file), m_oldSize(std::max<std::int64_t>(0, file->Size())) {}

RewriteStream::~RewriteStream() = default;

bool RewriteStream::Diverge() {
  // The old rest belongs to another version: it goes, and the new bytes follow.
  m_diverged = true;
  m_oldSize = m_pos;
  m_positioned = false;
  return m_file->SetSize(m_pos);
}

bool RewriteStream::Write(const char* data, std::int64_t len) {
  if (len < 0) {
    m_error = QStringLiteral("Invalid write length");
    return false;
  }
  // Example: the old file holds ABCDEFGHIJ and "ABCX" is written at 0. n is 4, ABCD is read and
  // same is 3, so m_pos becomes 3. Diverge then cuts the file to 3 bytes, and X is written at
  // offset 3.
  while (len > 0 && !m_diverged && m_pos < m_oldSize) {
    const std::int64_t n = std::min({len, m_oldSize - m_pos, kCompareBlock});
    m_old.resize(static_cast<size_t>(n));
    m_positioned = false;
    if (!m_file->Seek(m_pos)) return false;
    const std::int64_t got = m_file->Read(m_old.data(), n);
    // A short read leaves same below n, so it counts as a difference.
    if (got < 0) return false;
    std::int64_t same = 0;
    while (same < got && m_old[static_cast<size_t>(same)] == data[same]) ++same;
    m_pos += same;
    data += same;
    len -= same;
    if (same < n && !Diverge()) return false;
  }
  if (len == 0) return true;
  // Reading, seeking and resizing all clear m_positioned, so the file is placed at m_pos again
  // before it is written.
  if (!m_positioned) {
    if (!m_file->Seek(m_pos)) return false;
    m_positioned = true;
  }
  if (!m_file->Write(data, len)) return false;
  m_pos += len;
  m_oldSize = std::max(m_oldSize, m_pos);
  return true;
}

std::int64_t RewriteStream::Read(char*, std::int64_t) {
  m_error = QStringLiteral("Reading is not supported");
  return -1;
}

std::int64_t RewriteStream::Size() { return m_pos; }

bool RewriteStream::SetSize(std::int64_t size) {
  if (size < 0) {
    m_error = QStringLiteral("Invalid size");
    return false;
  }
  m_pos = std::min(m_pos, size);
  m_diverged = true;
  m_oldSize = size;
  m_positioned = false;
  return m_file->SetSize(size);
}

std::int64_t RewriteStream::Position() { return m_pos; }

bool RewriteStream::Seek(std::int64_t pos) {
  if (pos < 0) {
    m_error = QStringLiteral("Invalid position");
    return false;
  }
  m_pos = pos;
  m_positioned = false;
  return true;
}

bool RewriteStream::Flush() { return m_file->Flush(); }

QString RewriteStream::ErrorText() const { return m_error.isEmpty() ? m_file->ErrorText() : m_error; }

bool RewriteStream::Finish() {
  m_positioned = false;
  // Buffered bytes reach the file before it is cut to the new document's length.
  return m_file->Flush() && m_file->SetSize(m_pos);
}

}  // namespace app
