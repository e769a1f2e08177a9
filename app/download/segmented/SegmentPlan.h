// app/download/segmented: one file fetched over several connections: the
// plan of its parts, the state file that lets an interrupted run resume, its
// saver, the target written at offsets, and the HTTP and FTP paths that run
// the parts. Part of the download library: it may use what app/download uses.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace app {

// One part of a file fetched over several connections: the bytes [start, end),
// of which the first `written` (from `start` on) are in the file.
struct SegmentPart {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t written = 0;
  int connection = -1;  // the connection that fetches it; -1: none (done or waiting for a taker)

  std::int64_t Next() const { return start + written; }
  std::int64_t Left() const { return end - start - written; }
  bool operator==(const SegmentPart&) const = default;
};

// What a connection is to fetch: the bytes [from, to) of the file.
struct SegmentRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const SegmentRange&) const = default;
};

// Which parts of a file of known size each of up to kMaxConnections connections
// fetches. Connections are numbered 0 .. Connections() - 1.
//
// The parts never overlap and together are exactly [0, size). A connection owns
// at most one part and writes it from its start on, in order. A connection
// without a part takes one with Take: a part nobody fetches (one a dropped
// connection left), else the second half of the running part with the most
// bytes left; the running part's end moves down to where the new part begins,
// and what its connection receives beyond that end is cut off by Record. A part
// is split only when both halves keep at least the minimum part size, so no
// connection is started for a few bytes.
class SegmentPlan {
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr std::int64_t kDefaultMinPartSize = std::int64_t{1} << 20;

  // A new plan: `size` bytes (>= 0) split into equal parts, one for each of
  // `connections` (clamped to 1 .. kMaxConnections), fewer when a part would be
  // smaller than `minPartSize` (>= 1); no part has a connection yet.
  SegmentPlan(std::int64_t size, int connections, std::int64_t minPartSize = kDefaultMinPartSize);

  // A plan continued from parts saved earlier (their `connection` is ignored);
  // nothing when the parts break the rules of PartsFault.
  static std::optional<SegmentPlan> Restore(std::int64_t size, const std::vector<SegmentPart>& parts,
                                            int connections, std::int64_t minPartSize = kDefaultMinPartSize);

  // Why `parts` cannot be the parts of a file of `size` bytes: empty when they
  // are in order of their start, do not overlap, cover [0, size) exactly and
  // each has 0 <= written <= its length; else a short English reason.
  static QString PartsFault(std::int64_t size, const std::vector<SegmentPart>& parts);

  std::int64_t Size() const { return m_size; }
  int Connections() const { return m_connections; }
  std::int64_t MinPartSize() const { return m_minPartSize; }

  // Gives `connection` (which has no part) its next part and says which bytes to
  // ask for; nothing when there is no part to take (or no byte left worth a
  // split), or when the connection is out of range or fetches a part already.
  std::optional<SegmentRange> Take(int connection);
  // Where the next byte `connection` receives belongs in the file (-1: it has no part).
  std::int64_t NextOffset(int connection) const;
  // How many more bytes `connection` may write before the end of its part (0: none).
  std::int64_t Room(int connection) const;
  // Records that `connection` wrote `length` more bytes at NextOffset and returns
  // how many of them belong to its part (at most Room); the caller keeps only
  // those. When the part is complete the connection has none any more and must
  // stop receiving (its server may go on sending what now belongs to another).
  std::int64_t Record(int connection, std::int64_t length);
  // The connection stops (its server refused it, reset it or it is not wanted);
  // the bytes it wrote stay done and the rest of its part waits for Take.
  void Drop(int connection);

  // Whether `connection` fetches a part now.
  bool Busy(int connection) const;
  // Bytes written in all parts.
  std::int64_t Done() const { return m_done; }
  // Every byte of [0, size) is written.
  bool Complete() const { return m_done == m_size; }
  // The parts in order of their start (a segment bar draws them; the state file saves them).
  const std::vector<SegmentPart>& Parts() const { return m_parts; }

 private:
  SegmentPlan() = default;
  int PartOf(int connection) const;
  void Finish(int index);

  std::int64_t m_size = 0;
  int m_connections = 1;
  std::int64_t m_minPartSize = kDefaultMinPartSize;
  std::int64_t m_done = 0;
  std::vector<SegmentPart> m_parts;
};

}  // namespace app
