// Arbitrary bytes as a URL list file ("Load from file"): every line handed to
// the queue is non-empty, does not start with '#', and holds no line break and
// no Ctrl-Z.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "app/store/UrlListFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  qsizetype total = 0;
  for (const QByteArray& url : app::ParseUrlList(bytes)) {
    if (url.isEmpty() || url.startsWith('#') || url != url.trimmed()) __builtin_trap();
    if (url.contains('\n') || url.contains('\r') || url.contains('\x1a')) __builtin_trap();
    total += url.size();
  }
  if (total > bytes.size()) __builtin_trap();
  return 0;
}
