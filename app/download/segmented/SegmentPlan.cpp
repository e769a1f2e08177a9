/*
 * Splits a file of known size into byte ranges and hands them to numbered connections, recording
 * how much of each range is written. The parts cover the whole file in order, without gaps, and a
 * connection holds at most one part. Take assigns a free part or splits a running one, Record
 * advances a part and Finish merges a complete part with complete neighbours, while Drop frees a
 * part for a later Take. Restore rebuilds a plan from saved parts once PartsFault accepts them.
 */
#include "app/download/segmented/SegmentPlan.h"

#include <algorithm>

namespace app {

SegmentPlan::SegmentPlan(std::int64_t size, int connections, std::int64_t minPartSize)
    : m_size(std::max<std::int64_t>(size, 0)),
      m_connections(std::clamp(connections, 1, kMaxConnections)),
      m_minPartSize(std::max<std::int64_t>(minPartSize, 1)) {
  // One part per minPartSize bytes, at least one and at most one per connection: size 10, minimum
  // 3 and four connections give 3 parts of length 3.
  const std::int64_t count = std::clamp<std::int64_t>(m_size / m_minPartSize, 1, m_connections);
  const std::int64_t length = m_size / count;
  for (std::int64_t i = 0; i < count; ++i) {
    SegmentPart part;
    part.start = i * length;
    // The last part takes the remainder, so the example's parts are 0-3, 3-6 and 6-10; a size of 0
    // gives one empty part.
    part.end = i + 1 == count ? m_size : part.start + length;
    m_parts.push_back(part);
  }
}

std::optional<SegmentPlan> SegmentPlan::Restore(std::int64_t size, const std::vector<SegmentPart>& parts,
                                                int connections, std::int64_t minPartSize) {
  // A list PartsFault rejects gives no plan at all.
  if (!PartsFault(size, parts).isEmpty()) return std::nullopt;
  SegmentPlan plan;
  plan.m_size = size;
  plan.m_connections = std::clamp(connections, 1, kMaxConnections);
  plan.m_minPartSize = std::max<std::int64_t>(minPartSize, 1);
  for (SegmentPart part : parts) {
    // Connection numbers from the saved run mean nothing now, so every part starts unfetched.
    part.connection = -1;
    plan.m_done += part.written;
    // Neighbouring complete parts become one, so a plan saved again stays short.
    if (!plan.m_parts.empty() && plan.m_parts.back().Left() == 0 && part.Left() == 0) {
      plan.m_parts.back().end = part.end;
      plan.m_parts.back().written += part.written;
    } else {
      plan.m_parts.push_back(part);
    }
  }
  return plan;
}

QString SegmentPlan::PartsFault(std::int64_t size, const std::vector<SegmentPart>& parts) {
  if (size < 0) return QStringLiteral("the size is negative");
  if (parts.empty()) return QStringLiteral("there are no parts");
  std::int64_t expectedStart = 0;
  for (const SegmentPart& part : parts) {
    if (part.start != expectedStart)
      return part.start < expectedStart ? QStringLiteral("parts overlap or are out of order")
                                        : QStringLiteral("the parts leave a gap");
    if (part.end > size || part.end < part.start) return QStringLiteral("a part ends beyond the file");
    // Only an empty file may have an empty part, and then just that one.
    if (part.end == part.start && size != 0) return QStringLiteral("a part is empty");
    if (part.written < 0 || part.written > part.end - part.start)
      return QStringLiteral("a part holds more bytes than its length");
    expectedStart = part.end;
  }
  if (expectedStart != size) return QStringLiteral("the parts end before the file does");
  if (size == 0 && parts.size() != 1) return QStringLiteral("an empty file has one part");
  return {};
}

int SegmentPlan::PartOf(int connection) const {
  if (connection < 0) return -1;
  for (std::size_t i = 0; i < m_parts.size(); ++i)
    if (m_parts[i].connection == connection) return static_cast<int>(i);
  return -1;
}

bool SegmentPlan::Busy(int connection) const { return PartOf(connection) >= 0; }

std::optional<SegmentRange> SegmentPlan::Take(int connection) {
  // A connection number outside the plan, or one already holding a part, gets nothing.
  if (connection < 0 || connection >= m_connections || Busy(connection)) return std::nullopt;
  // A part nobody fetches goes first, the one with most bytes left.
  int best = -1;
  for (std::size_t i = 0; i < m_parts.size(); ++i) {
    const SegmentPart& part = m_parts[i];
    if (part.connection < 0 && part.Left() > 0 && (best < 0 || part.Left() > m_parts[best].Left()))
      best = static_cast<int>(i);
  }
  if (best >= 0) {
    m_parts[best].connection = connection;
    return SegmentRange{m_parts[best].Next(), m_parts[best].end};
  }
  // Else the second half of the running part with most bytes left, when both
  // halves keep the minimum size.
  for (std::size_t i = 0; i < m_parts.size(); ++i) {
    const SegmentPart& part = m_parts[i];
    if (part.connection >= 0 && (best < 0 || part.Left() > m_parts[best].Left())) best = static_cast<int>(i);
  }
  // A running part with 100 bytes left up to 200 gives away 150-200 when 50 is at least the
  // minimum; otherwise there is nothing to take.
  if (best < 0 || m_parts[best].Left() / 2 < m_minPartSize) return std::nullopt;
  SegmentPart& running = m_parts[best];
  SegmentPart taken;
  taken.start = running.end - running.Left() / 2;
  taken.end = running.end;
  taken.connection = connection;
  running.end = taken.start;
  // Inserted right after the shortened part, so the list stays in file order.
  m_parts.insert(m_parts.begin() + best + 1, taken);
  return SegmentRange{taken.start, taken.end};
}

std::int64_t SegmentPlan::NextOffset(int connection) const {
  const int index = PartOf(connection);
  return index < 0 ? -1 : m_parts[index].Next();
}

std::int64_t SegmentPlan::Room(int connection) const {
  const int index = PartOf(connection);
  return index < 0 ? 0 : m_parts[index].Left();
}

std::int64_t SegmentPlan::Record(int connection, std::int64_t length) {
  const int index = PartOf(connection);
  if (index < 0 || length <= 0) return 0;
  SegmentPart& part = m_parts[index];
  // Bytes beyond the part's end are not counted; the return value tells the caller how many were
  // kept.
  const std::int64_t kept = std::min(length, part.Left());
  part.written += kept;
  m_done += kept;
  if (part.Left() == 0) Finish(index);
  return kept;
}

void SegmentPlan::Drop(int connection) {
  const int index = PartOf(connection);
  // The written bytes stay with the part, so a later Take starts its range where this connection
  // stopped.
  if (index >= 0) m_parts[index].connection = -1;
}

void SegmentPlan::Finish(int index) {
  m_parts[index].connection = -1;
  // A complete part joins complete neighbours nobody fetches, so the list stays
  // as short as the number of running parts allows.
  const auto joinable = [](const SegmentPart& part) { return part.connection < 0 && part.Left() == 0; };
  // The next neighbour is joined first, so index still names this part when the previous one is
  // checked.
  if (index + 1 < static_cast<int>(m_parts.size()) && joinable(m_parts[index + 1])) {
    m_parts[index].end = m_parts[index + 1].end;
    m_parts[index].written += m_parts[index + 1].written;
    m_parts.erase(m_parts.begin() + index + 1);
  }
  if (index > 0 && joinable(m_parts[index - 1])) {
    m_parts[index - 1].end = m_parts[index].end;
    m_parts[index - 1].written += m_parts[index].written;
    m_parts.erase(m_parts.begin() + index);
  }
}

}  // namespace app
