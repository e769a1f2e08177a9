/*
 * Reads, writes and finds the state file that lets a segmented download go on with its parts.
 * EncodeSegmentState lays out the fields and appends a SHA-256 of them. DecodeSegmentState walks
 * the bytes with FieldReader, checking bounds, limits, the checksum and the plan's part rules
 * before it touches the caller's state. SaveSegmentState writes the encoded bytes to an
 * exclusively created temporary file, syncs it, renames it over the state path and syncs the
 * directory. LoadSegmentState reads the file and decodes it, and FindSavedParts and SavedPartsFit
 * build on it to decide whether saved parts apply to the current item.
 */
#include "app/download/segmented/SegmentState.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/OffsetWriter.h"

namespace app {
namespace {

// All eight bytes, the trailing NUL included, are written and compared, since both sides use
// sizeof.
constexpr char kMagic[8] = {'V', 'X', 'P', 'A', 'R', 'T', 'S', '\0'};
// The length of a SHA-256 digest, which closes every state file.
constexpr qsizetype kChecksumBytes = 32;
constexpr qsizetype kPartBytes = 24;
const QByteArray kSuffix = QByteArrayLiteral(".vextoro-parts");
// The usual longest single file name, in bytes; longer state names are shortened to a 200-byte
// stem.
constexpr qsizetype kNameMax = 255;
constexpr qsizetype kLongNameStem = 200;
constexpr int kTempNameAttempts = 100;

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray Checksum(const char* data, qsizetype length) {
  return QCryptographicHash::hash(QByteArrayView(data, length), QCryptographicHash::Sha256);
}

// Little-endian whatever the host's byte order, so a state file reads the same on any machine.
void Append32(QByteArray& out, std::uint32_t value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  out.append(bytes, 4);
}

void Append64(QByteArray& out, std::int64_t value) {
  char bytes[8];
  qToLittleEndian(value, bytes);
  out.append(bytes, 8);
}

// Reads fixed-size fields from the front of the bytes; every read checks that
// the bytes are there.
class FieldReader {
 public:
  explicit FieldReader(QByteArrayView bytes) : m_bytes(bytes) {}
  // Compares the bytes left against `length` rather than adding to m_pos, so a huge length cannot
  // overflow. With 10 bytes and m_pos 8, Take(4) fails and leaves m_pos at 8.
  bool Take(qsizetype length, QByteArrayView& field) {
    if (length < 0 || m_bytes.size() - m_pos < length) return false;
    field = m_bytes.sliced(m_pos, length);
    m_pos += length;
    return true;
  }
  bool Read32(std::uint32_t& value) {
    QByteArrayView field;
    if (!Take(4, field)) return false;
    value = qFromLittleEndian<std::uint32_t>(field.data());
    return true;
  }
  bool Read64(std::int64_t& value) {
    QByteArrayView field;
    if (!Take(8, field)) return false;
    value = qFromLittleEndian<std::int64_t>(field.data());
    return true;
  }
  qsizetype Position() const { return m_pos; }

 private:
  QByteArrayView m_bytes;
  qsizetype m_pos = 0;
};

// Eight characters, each drawn from 36 letters and digits, to make a temporary name unlikely to
// collide.
QByteArray RandomTag() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray tag(8, '\0');
  for (char& c : tag) c = kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters - 1))];
  return tag;
}

// Syncs the directory so a rename made in it survives a crash. An empty directory means the path
// had no slash, so the current directory is used. errno is kept before close, which may change it.
bool SyncDirectory(const QByteArray& directory, QString& reason) {
  const int fd =
      ::open(directory.isEmpty() ? "." : directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = SystemError(errno);
    return false;
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (result == 0) return true;
  reason = SystemError(error);
  return false;
}

}  // namespace

QByteArray SegmentStateUrlKey(const QByteArray& url) {
  return QCryptographicHash::hash(url, QCryptographicHash::Sha256).toHex();
}

// With no slash, lastIndexOf gives -1, so the directory is empty and the name is the whole path.
// "/d/a.iso" becomes "/d/.a.iso.vextoro-parts". A long name becomes dot, 200-byte stem, dot, 16
// hex digits and the suffix: 232 bytes.
QByteArray SegmentStatePath(const QByteArray& targetPath) {
  const qsizetype slash = targetPath.lastIndexOf('/');
  const QByteArray directory = targetPath.left(slash + 1);
  const QByteArray name = targetPath.mid(slash + 1);
  if (1 + name.size() + kSuffix.size() <= kNameMax) return directory + '.' + name + kSuffix;
  const QByteArray hash = QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16);
  return directory + '.' + name.left(kLongNameStem) + '.' + hash + kSuffix;
}

// The checksum covers every byte before it, the magic and version included.
QByteArray EncodeSegmentState(const SegmentState& state) {
  QByteArray out(kMagic, sizeof kMagic);
  Append32(out, kSegmentStateVersion);
  Append64(out, state.size);
  Append32(out, static_cast<std::uint32_t>(state.validator.size()));
  out += state.validator;
  Append32(out, static_cast<std::uint32_t>(state.url.size()));
  out += state.url;
  Append32(out, static_cast<std::uint32_t>(state.parts.size()));
  for (const SegmentPart& part : state.parts) {
    Append64(out, part.start);
    Append64(out, part.end);
    Append64(out, part.written);
  }
  out += Checksum(out.constData(), out.size());
  return out;
}

bool DecodeSegmentState(const QByteArray& bytes, SegmentState& state, QString& reason) {
  const auto refuse = [&reason](const QString& why) {
    reason = why;
    return false;
  };
  // The size cap comes first, so no field of an oversized file is parsed.
  if (bytes.size() > kMaxSegmentStateFileBytes) return refuse(QStringLiteral("the state file is too large"));
  FieldReader reader(bytes);
  QByteArrayView magic;
  if (!reader.Take(sizeof kMagic, magic) || magic != QByteArrayView(kMagic, sizeof kMagic))
    return refuse(QStringLiteral("it is no state file of Vextoro"));
  std::uint32_t version = 0;
  if (!reader.Read32(version)) return refuse(QStringLiteral("the state file is cut short"));
  if (version != kSegmentStateVersion)
    return refuse(
        QStringLiteral("the state file has version %1, not %2").arg(version).arg(kSegmentStateVersion));

  SegmentState read;
  std::uint32_t validatorLength = 0, urlLength = 0, count = 0;
  QByteArrayView validator, url;
  // The chain stops at the first failing read or limit, and later lengths stay 0. That is why the
  // checks below name only the limit that was really broken, and otherwise report a cut-short
  // file.
  const bool complete = reader.Read64(read.size) && reader.Read32(validatorLength) &&
                        validatorLength <= kMaxSegmentStateValidatorBytes &&
                        reader.Take(validatorLength, validator) && reader.Read32(urlLength) &&
                        urlLength <= kMaxSegmentStateUrlBytes && reader.Take(urlLength, url) &&
                        reader.Read32(count) && count <= kMaxSegmentStateParts;
  if (!complete) {
    if (validatorLength > kMaxSegmentStateValidatorBytes)
      return refuse(QStringLiteral("the validator is too long"));
    if (urlLength > kMaxSegmentStateUrlBytes) return refuse(QStringLiteral("the URL is too long"));
    if (count > kMaxSegmentStateParts) return refuse(QStringLiteral("the state file counts too many parts"));
    return refuse(QStringLiteral("the state file is cut short"));
  }
  read.validator = validator.toByteArray();
  read.url = url.toByteArray();
  // count is at most kMaxSegmentStateParts here, so this allocation is bounded before any part is
  // read.
  read.parts.resize(count);
  for (SegmentPart& part : read.parts)
    if (!reader.Read64(part.start) || !reader.Read64(part.end) || !reader.Read64(part.written))
      return refuse(QStringLiteral("the state file is cut short"));
  // Everything before this position is what the checksum was made over.
  const qsizetype checked = reader.Position();
  QByteArrayView checksum;
  if (!reader.Take(kChecksumBytes, checksum)) return refuse(QStringLiteral("the state file is cut short"));
  if (reader.Position() != bytes.size())
    return refuse(QStringLiteral("the state file goes on after its end"));
  if (checksum != Checksum(bytes.constData(), checked))
    return refuse(QStringLiteral("the state file's checksum does not match"));
  // Runs after the checksum, so only well-formed numbers reach the plan's rules on order, overlap
  // and coverage.
  const QString fault = SegmentPlan::PartsFault(read.size, read.parts);
  if (!fault.isEmpty()) return refuse(QStringLiteral("the saved parts are wrong: ") + fault);
  // The caller's state changes only on this path.
  state = std::move(read);
  return true;
}

bool SaveSegmentState(const QByteArray& targetPath, const SegmentState& state, QString& reason) {
  const QByteArray statePath = SegmentStatePath(targetPath);
  const qsizetype slash = statePath.lastIndexOf('/');
  const QByteArray directory = statePath.left(slash + 1);
  // The stem is at most 200 bytes, so stem, dot, tag and ".tmp" stay within a file name's limit.
  const QByteArray stem = statePath.mid(slash + 1).left(kLongNameStem);
  const QByteArray bytes = EncodeSegmentState(state);

  platform::OffsetWriter writer;
  QByteArray tempPath;
  // Only a name that exists already leads to another attempt; any other open error ends the save.
  for (int attempt = 0; attempt < kTempNameAttempts && !writer.IsOpen(); ++attempt) {
    tempPath = directory + stem + '.' + RandomTag() + ".tmp";
    if (!writer.Open(tempPath, platform::OffsetWriter::Mode::CreateNew, 0600) &&
        writer.ErrorNumber() != EEXIST) {
      reason = writer.ErrorText();
      return false;
    }
  }
  if (!writer.IsOpen()) {
    reason = QStringLiteral("no free name for the state file's replacement");
    return false;
  }
  // On any failure the temporary file is removed, and the old state file stays as it was.
  if (!writer.WriteAt(0, bytes.constData(), bytes.size()) || !writer.Sync() || !writer.Close()) {
    reason = writer.ErrorText();
    writer.Close();
    ::unlink(tempPath.constData());
    return false;
  }
  // rename replaces the old state file in one step, so a reader sees either the old file or the
  // new one.
  if (::rename(tempPath.constData(), statePath.constData()) != 0) {
    reason = SystemError(errno);
    ::unlink(tempPath.constData());
    return false;
  }
  // After a successful rename, a failure here still returns false although the new state is in
  // place.
  return SyncDirectory(directory, reason);
}

SegmentStateLoad LoadSegmentState(const QByteArray& targetPath, SegmentState& state, QString& reason) {
  const QByteArray statePath = SegmentStatePath(targetPath);
  // Not blocking: a FIFO in the state file's place must not hang the open.
  const int fd = ::open(statePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: it only means there are no parts to go on with.
    if (errno == ENOENT) return SegmentStateLoad::Missing;
    // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP.
    reason = errno == ELOOP ? QStringLiteral("the state file is a symbolic link") : SystemError(errno);
    return SegmentStateLoad::Refused;
  }
  struct stat info;
  QByteArray bytes;
  if (::fstat(fd, &info) != 0) {
    reason = SystemError(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = QStringLiteral("the state file is not a regular file");
  } else if (info.st_size > kMaxSegmentStateFileBytes) {
    reason = QStringLiteral("the state file is too large");
  } else {
    // One byte more than the size: a file that grows meanwhile is seen as too large.
    bytes.resize(static_cast<qsizetype>(info.st_size) + 1);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = SystemError(errno);
        break;
      }
      // End of file: what was read so far is kept.
      if (n == 0) break;
      filled += n;
    }
    // If the file grew, the one extra byte stays in the buffer, and decoding then refuses the
    // file.
    bytes.truncate(filled);
  }
  ::close(fd);
  // Each failure above (fstat, file type, size or read) sets reason.
  if (!reason.isEmpty()) return SegmentStateLoad::Refused;
  return DecodeSegmentState(bytes, state, reason) ? SegmentStateLoad::Loaded : SegmentStateLoad::Refused;
}

bool RemoveSegmentState(const QByteArray& targetPath, QString& reason) {
  // A file that is already missing counts as removed.
  if (::unlink(SegmentStatePath(targetPath).constData()) == 0 || errno == ENOENT) return true;
  reason = SystemError(errno);
  return false;
}

// The first call is always due. After a save at 10 s with a 1 s interval, it is due again from 11
// s on.
bool SegmentSaveThrottle::Due(Clock::time_point now) const { return !m_saved || now - m_last >= m_interval; }

void SegmentSaveThrottle::Saved(Clock::time_point now) {
  m_saved = true;
  m_last = now;
}

SavedParts FindSavedParts(const QByteArray& targetPath, bool targetExists) {
  SavedParts found;
  SegmentState saved;
  QString reason;
  const SegmentStateLoad load = LoadSegmentState(targetPath, saved, reason);
  // Without a state file, present stays false, so the caller may resume from the target's end.
  if (load == SegmentStateLoad::Missing) return found;
  if (!targetExists) {
    // With no target, the state describes nothing on disk, so it is removed whether it loaded or
    // was refused.
    RemoveSegmentState(targetPath, reason);
    return found;
  }
  found.present = true;
  // A refused state still marks the target as incomplete, but offers no parts.
  if (load == SegmentStateLoad::Loaded) found.state = std::move(saved);
  return found;
}

bool SavedPartsFit(const SegmentState& saved, std::int64_t size, const QByteArray& url,
                   const std::optional<QByteArray>& validator) {
  // The size and the URL's key must match exactly.
  if (saved.size != size || saved.url != SegmentStateUrlKey(url)) return false;
  // A protocol without validators (nullopt) or a saved empty validator accepts any. A saved "abc"
  // against a current empty validator does not match.
  return !validator || saved.validator.isEmpty() || saved.validator == *validator;
}

}  // namespace app
