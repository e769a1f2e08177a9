/*
 * Reads and writes the binary history format: a signature, a little-endian 16-bit row count, then
 * for each row a 16-bit sub-item count, a 32-bit image index, the caption and the sub-item texts,
 * each text prefixed by a 16-bit length. Decoding walks the bytes through Reader, whose every read
 * first checks what remains and returns false instead of reading past the end, so a short file
 * yields the rows completed so far. Encoding appends through the Put helpers and clamps every
 * count and length to kHistoryFieldMax so that each written count matches what follows it.
 */
#include "app/store/HistoryFile.h"

namespace app {
namespace {

class Reader {
 public:
  // The reader holds a reference to `data`, so the array must outlive it; reading starts at offset
  // 0.
  explicit Reader(const QByteArray& data) : m_data(data) {}

  qsizetype Remaining() const { return m_data.size() - m_pos; }
  // Clamped to what remains, so skipping past the end leaves the position at the end, never beyond
  // it.
  void Skip(qsizetype count) { m_pos += qMin(count, Remaining()); }

  bool U16(int& value) {
    if (Remaining() < 2) return false;
    // Little-endian: the bytes 0x34 0x12 give 0x1234, that is 4660.
    value = Byte(0) | (Byte(1) << 8);
    m_pos += 2;
    return true;
  }
  bool I32(std::int32_t& value) {
    if (Remaining() < 4) return false;
    // Assembled unsigned so the top byte can shift into bit 31; the cast then makes the bytes FF
    // FF FF FF read as -1.
    const std::uint32_t u = std::uint32_t(Byte(0)) | (std::uint32_t(Byte(1)) << 8) |
                            (std::uint32_t(Byte(2)) << 16) | (std::uint32_t(Byte(3)) << 24);
    value = static_cast<std::int32_t>(u);
    m_pos += 4;
    return true;
  }
  bool Text(QByteArray& text) {
    int length = 0;
    if (!U16(length)) return false;
    // The length is checked against the bytes left before mid() is called, so a prefix of 500 with
    // 10 bytes remaining fails instead of giving a short text.
    if (Remaining() < length) return false;
    text = m_data.mid(m_pos, length);
    m_pos += length;
    return true;
  }

 private:
  // The cast through unsigned char keeps a byte such as 0xFF at 255; a plain char could be
  // negative and spoil the ORs in U16 and I32.
  int Byte(qsizetype offset) const { return static_cast<unsigned char>(m_data.at(m_pos + offset)); }

  const QByteArray& m_data;
  qsizetype m_pos = 0;
};

// Only the low 16 bits are written, so callers clamp to kHistoryFieldMax first; a value of 65536
// would come out as 0.
void PutU16(QByteArray& out, qsizetype value) {
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>((value >> 8) & 0xFF));
}

void PutI32(QByteArray& out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.append(static_cast<char>((u >> shift) & 0xFF));
}

void PutText(QByteArray& out, const QByteArray& text) {
  // A longer text is cut so its prefix and its bytes still agree: 70,000 bytes are written as the
  // first 65,535.
  const qsizetype length = qMin<qsizetype>(text.size(), kHistoryFieldMax);
  PutU16(out, length);
  out.append(text.constData(), length);
}

}  // namespace

HistoryDecodeResult DecodeHistory(const QByteArray& data) {
  HistoryDecodeResult result;
  // Checked before any parsing; a file that fails it returns no rows.
  if (!data.startsWith("KTK")) {
    result.outcome = HistoryDecodeResult::Outcome::BadSignature;
    return result;
  }
  Reader in(data);
  in.Skip(3);
  // Returns a copy of `result` as it stands, so `rows` holds only the rows fully read before the
  // failure.
  auto damaged = [&](const QString& what) {
    result.outcome = HistoryDecodeResult::Outcome::Damaged;
    result.damage = what;
    return result;
  };
  int rowCount = 0;
  if (!in.U16(rowCount)) return damaged(QStringLiteral("the row count is missing"));
  for (int row = 0; row < rowCount; ++row) {
    HistoryRow r;
    int subCount = 0;
    if (!in.U16(subCount) || !in.I32(r.imageIndex) || !in.Text(r.caption)) {
      return damaged(QStringLiteral("row %1 of %2 is cut short").arg(row + 1).arg(rowCount));
    }
    // Every sub-item needs at least its two length bytes, so a count larger than
    // that cannot be right; the list grows only with texts actually read.
    for (int sub = 0; sub < subCount; ++sub) {
      QByteArray text;
      if (!in.Text(text)) {
        return damaged(QStringLiteral("row %1 of %2 is cut short").arg(row + 1).arg(rowCount));
      }
      r.subItems.append(text);
    }
    result.rows.append(std::move(r));
  }
  return result;
}

QByteArray EncodeHistory(const QList<HistoryRow>& rows) {
  // Keeps the newest rows: with 70,000 rows `first` is 4,465, and rows 4,465 to 69,999 are written
  // under a count of 65,535.
  const qsizetype first = qMax<qsizetype>(0, rows.size() - kHistoryFieldMax);
  QByteArray out("KTK");
  PutU16(out, rows.size() - first);
  for (qsizetype i = first; i < rows.size(); ++i) {
    const HistoryRow& row = rows.at(i);
    const qsizetype subCount = qMin<qsizetype>(row.subItems.size(), kHistoryFieldMax);
    PutU16(out, subCount);
    PutI32(out, row.imageIndex);
    PutText(out, row.caption);
    for (qsizetype s = 0; s < subCount; ++s) PutText(out, row.subItems.at(s));
  }
  return out;
}

}  // namespace app
