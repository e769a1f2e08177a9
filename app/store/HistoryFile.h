#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace app {

// One row of the history list: the URL as caption, the row's image index and
// its sub-item texts (status text, then local file path, for rows the program
// makes; rows read from a file carry whatever the file gives).
struct HistoryRow {
  QByteArray caption;
  std::int32_t imageIndex = 0;
  QList<QByteArray> subItems;

  bool operator==(const HistoryRow&) const = default;
};

// Result of decoding a history file.
struct HistoryDecodeResult {
  enum class Outcome {
    Ok,            // the whole file was read
    BadSignature,  // the file does not begin with "KTK": the list is to stay as it is
    Damaged,       // the data ended early: `rows` holds the complete rows before the damage
  };
  Outcome outcome = Outcome::Ok;
  QList<HistoryRow> rows;
  QString damage;  // what was wrong, for Damaged
};

// Largest count or text length the 16-bit fields of the format can tell.
inline constexpr int kHistoryFieldMax = 65535;

// Decodes "KTK", a 16-bit row count and the row records (all integers
// little-endian). Counts and lengths are checked against the data before
// anything is taken from them.
HistoryDecodeResult DecodeHistory(const QByteArray& data);

// Encodes rows in list order. The counts written always agree with what
// follows: past 65,535 rows only the newest 65,535 (the end of the list) are
// written, past 65,535 sub-items only the first 65,535, and a text longer than
// 65,535 bytes is cut to its first 65,535 bytes.
QByteArray EncodeHistory(const QList<HistoryRow>& rows);

}  // namespace app
