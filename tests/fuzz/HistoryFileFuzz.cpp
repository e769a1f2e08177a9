// Arbitrary bytes as a history file, through what loading it does: the decoder
// and the history model it fills. Checks that the rows it keeps are exactly the
// complete records at the start of the file (all of them for a sound file), and
// that the model shows them and finds each URL's first row. Out-of-range counts
// must not allocate: libFuzzer's memory limit catches that.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

#include "app/store/HistoryFile.h"
#include "app/window/HistoryModel.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const app::HistoryDecodeResult result = app::DecodeHistory(bytes);
  using Outcome = app::HistoryDecodeResult::Outcome;
  if (result.outcome == Outcome::BadSignature) {
    if (bytes.startsWith("KTK") || !result.rows.isEmpty()) __builtin_trap();
    return 0;
  }
  // The kept rows, written again, are the bytes after the 5-byte head.
  const QByteArray again = app::EncodeHistory(result.rows);
  if (!bytes.mid(5).startsWith(again.mid(5))) __builtin_trap();
  if (result.outcome == Outcome::Ok && !bytes.startsWith(again)) __builtin_trap();
  if (result.outcome == Outcome::Damaged && result.damage.isEmpty()) __builtin_trap();

  app::THistoryModel model;
  model.Replace(result.rows);
  if (model.rowCount() != result.rows.size() || model.columnCount() != 3) __builtin_trap();
  for (int row = 0; row < model.rowCount(); ++row) {
    const app::HistoryRow& r = result.rows.at(row);
    const int first = model.FirstRowOf(r.caption);
    if (first < 0 || first > row || result.rows.at(first).caption != r.caption) __builtin_trap();
    for (int column = 0; column < 3; ++column) (void)model.data(model.index(row, column), Qt::DisplayRole);
  }
  if (model.rowCount() > 0) {
    model.RemoveAt(0);
    if (model.rowCount() > 0 && model.FirstRowOf(model.Rows().first().caption) != 0) __builtin_trap();
  }
  return 0;
}
