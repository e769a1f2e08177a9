// Arbitrary bytes as a queue file: the reader splits them into entries that
// hold no line break and no NUL, and the writer's form of those entries reads
// back as the same entries.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "app/store/QueueFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QList<QByteArray> entries = app::ParseQueueFile(bytes);
  qsizetype total = 0;
  for (const QByteArray& entry : entries) {
    if (entry.contains('\r') || entry.contains('\n') || entry.contains('\0')) __builtin_trap();
    total += entry.size();
  }
  if (total > bytes.size()) __builtin_trap();
  if (app::ParseQueueFile(app::FormatQueueFile(entries)) != entries) __builtin_trap();
  return 0;
}
