// Arbitrary bytes as the state file of a segmented download. The first byte
// chooses how the rest is read: as it stands, or with its SHA-256 appended, so
// that the checks behind the checksum are reached too. Whatever the decoder
// accepts must be a plan that covers the file exactly, must encode to the same
// bytes, and must be fetched to the end by a plan continued from it.
#include <QByteArray>
#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "app/download/segmented/SegmentPlan.h"
#include "app/download/segmented/SegmentState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  if (data[0] & 1) bytes += QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);

  app::SegmentState state;
  QString reason;
  if (!app::DecodeSegmentState(bytes, state, reason)) {
    if (reason.isEmpty()) __builtin_trap();
    return 0;
  }
  if (!app::SegmentPlan::PartsFault(state.size, state.parts).isEmpty()) __builtin_trap();
  if (app::EncodeSegmentState(state) != bytes) __builtin_trap();

  const int connections = 1 + data[0] % app::SegmentPlan::kMaxConnections;
  auto plan = app::SegmentPlan::Restore(state.size, state.parts, connections, 1 + data[0] / 16);
  if (!plan) __builtin_trap();
  std::int64_t done = plan->Done();
  for (int round = 0; !plan->Complete(); ++round) {
    if (round > app::kMaxSegmentStateParts + 1) __builtin_trap();
    for (int c = 0; c < connections; ++c) {
      if (!plan->Busy(c) && !plan->Take(c)) continue;
      done += plan->Record(c, std::numeric_limits<std::int64_t>::max());
    }
  }
  if (done != state.size || !app::SegmentPlan::PartsFault(state.size, plan->Parts()).isEmpty())
    __builtin_trap();
  return 0;
}
