#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/download/segmented/SegmentPlan.h"

namespace app {

// What a segmented download leaves beside its target so that the next run goes
// on with every part: the file's size, the remote document's validator (its
// ETag or Last-Modified text; empty when the server gave none), the key of the
// URL (SegmentStateUrlKey), and every part with the bytes written from its start.
struct SegmentState {
  std::int64_t size = 0;
  QByteArray validator;
  QByteArray url;                  // SegmentStateUrlKey of the URL, never the URL itself
  std::vector<SegmentPart> parts;  // `connection` is not saved

  bool operator==(const SegmentState&) const = default;
};

// What the state file keeps of `url`: its SHA-256 in hex, enough to tell
// whether a saved state belongs to the item, and no password written to disk.
QByteArray SegmentStateUrlKey(const QByteArray& url);

// The state file of the download into `targetPath`: ".<name>.vextoro-parts" in
// the target's directory. A name too long for that keeps its first 200 bytes
// and gets a hash of the whole name, so two long names never share one file.
QByteArray SegmentStatePath(const QByteArray& targetPath);

// The file's bytes: the magic "VXPARTS\0", a little-endian 32-bit version (1),
// the 64-bit size, the validator and the URL each behind its 32-bit length, the
// 32-bit count of parts, each part as three 64-bit numbers (start, end,
// written), and the SHA-256 of everything before it.
QByteArray EncodeSegmentState(const SegmentState& state);
// Reads what EncodeSegmentState wrote; anything else (cut short, bytes after
// the end, another magic or version, a checksum that does not match, lengths
// or counts beyond the limits below, parts that break the plan's rules) is
// refused with `reason` set and `state` untouched.
bool DecodeSegmentState(const QByteArray& bytes, SegmentState& state, QString& reason);

inline constexpr std::uint32_t kSegmentStateVersion = 1;
inline constexpr int kMaxSegmentStateParts = 4096;
inline constexpr int kMaxSegmentStateValidatorBytes = 8 * 1024;
inline constexpr int kMaxSegmentStateUrlBytes = 1024 * 1024;
// No state file of these limits is larger; a larger one is never read.
inline constexpr std::int64_t kMaxSegmentStateFileBytes = 2 * 1024 * 1024;

// Replaces the state file of `targetPath` with `state`: written to a new file
// beside it (created exclusively, never through a link, readable by the user
// only: the URL may hold a password), put on stable storage, renamed over the
// old one and the directory synced, so a crash or a power cut leaves the old
// state or the new one. Save only after the target's bytes it counts are on
// stable storage. False with `reason` set: the old state then stays, unless
// only the directory's sync failed after the rename.
bool SaveSegmentState(const QByteArray& targetPath, const SegmentState& state, QString& reason);

enum class SegmentStateLoad {
  Missing,  // there is no state file: the download has no parts to go on with
  Loaded,
  Refused,  // there is one, but it cannot be trusted (`reason` says why)
};
// Reads the state file of `targetPath`. A link, a directory or anything else that
// is no regular file, and a file larger than kMaxSegmentStateFileBytes, are
// refused without being read.
SegmentStateLoad LoadSegmentState(const QByteArray& targetPath, SegmentState& state, QString& reason);

// Removes the state file of `targetPath` (when the download is complete); true
// when it is gone, also when there was none.
bool RemoveSegmentState(const QByteArray& targetPath, QString& reason);

// What the state file beside a target says about its parts.
struct SavedParts {
  // A state file is there (trusted or not): the target on disk is incomplete
  // whatever its size, never resumed from its end.
  bool present = false;
  std::optional<SegmentState> state;  // the parts, when the state file could be read
};

// Looks for the state file of `targetPath`; the state of a target that is gone
// is removed, as there is nothing left to continue.
SavedParts FindSavedParts(const QByteArray& targetPath, bool targetExists);

// Whether `saved` holds the parts of the document at `url` of `size` bytes
// whose ETag or Last-Modified is `validator` (empty when the server names
// none; nullopt for a protocol that has none, such as FTP).
bool SavedPartsFit(const SegmentState& saved, std::int64_t size, const QByteArray& url,
                   const std::optional<QByteArray>& validator);

// Says when the state is due to be saved again: at the first chance, then at
// most once an interval (a second unless set), so a crash loses at most about
// that much work while a fast download is not slowed by saving.
class SegmentSaveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SegmentSaveThrottle(Clock::duration interval = std::chrono::seconds(1)) : m_interval(interval) {}

  bool Due(Clock::time_point now) const;
  void Saved(Clock::time_point now);

 private:
  Clock::duration m_interval;
  bool m_saved = false;
  Clock::time_point m_last;
};

}  // namespace app
