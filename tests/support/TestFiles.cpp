/*
 * File helpers for tests. They read and write whole files, generate a deterministic byte pattern,
 * and create served directories and files with fixed modes. Every writer goes through
 * OpenForWriting, which makes the missing parent directories with MakeDirectories and sets mode
 * 0644 on the file. Finish then flushes the file and returns its name. Permissions are always set
 * explicitly, so the umask never decides them.
 */
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

constexpr QFileDevice::Permissions kDirectoryMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions kFileMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Makes every missing directory from root down to root/relativeDirectory.
bool MakeDirectories(const QString& root, const QString& relativeDirectory) {
  QString path = root;
  // Empty parts are skipped, so "a//b/" makes a and then a/b. Directories that already exist keep
  // their mode; only new ones get 0755.
  for (const QString& part : relativeDirectory.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    path += QLatin1Char('/') + part;
    if (QFileInfo(path).isDir()) continue;
    // A path that exists as a regular file makes mkdir fail, which fails the whole call.
    if (!QDir().mkdir(path) || !QFile::setPermissions(path, kDirectoryMode)) return false;
  }
  return true;
}

// Opens root/relativePath for writing, with its directories made.
bool OpenForWriting(const QString& root, const QString& relativePath, QFile* file) {
  const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
  // Only a slash past index 0 has parents to make; "x.bin" is created directly in root.
  if (slash > 0 && !MakeDirectories(root, relativePath.left(slash))) return false;
  file->setFileName(root + QLatin1Char('/') + relativePath);
  return file->open(QIODevice::WriteOnly | QIODevice::Truncate) && file->setPermissions(kFileMode);
}

QString Finish(QFile* file) { return file->flush() ? file->fileName() : QString(); }

}  // namespace

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // A file that cannot be read yields the literal "<missing>", which shows up in a failed
  // comparison's message.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray ReadFile(const QByteArray& path) { return ReadFile(QFile::decodeName(path)); }

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // The ASSERT macros return from this void function at the first failure, so nothing is written
  // after a failed open.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(f.write(bytes), bytes.size()) << path.toStdString();
}

void WriteFile(const QByteArray& path, const QByteArray& bytes) { WriteFile(QFile::decodeName(path), bytes); }

// The /251 term keeps the pattern from repeating every 256 bytes: offset 0 gives 0 and offset 256
// gives 1; offset 1 gives 7 and offset 251 gives 1758 & 0xFF = 222.
char PatternByte(std::int64_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xFF); }

QByteArray Pattern(std::int64_t offset, std::int64_t length) {
  QByteArray out(static_cast<qsizetype>(length), '\0');
  // Byte i is PatternByte(offset + i), so a block taken at any offset matches the same bytes of a
  // whole pattern file.
  for (std::int64_t i = 0; i < length; ++i) out[static_cast<qsizetype>(i)] = PatternByte(offset + i);
  return out;
}

QString MakeDirectory(const QString& root, const QString& relativePath) {
  return MakeDirectories(root, relativePath) ? root + QLatin1Char('/') + relativePath : QString();
}

QString WriteBytesFile(const QString& root, const QString& relativePath, const QByteArray& bytes) {
  QFile file;
  if (!OpenForWriting(root, relativePath, &file) || file.write(bytes) != bytes.size()) return QString();
  return Finish(&file);
}

QString WritePatternFile(const QString& root, const QString& relativePath, std::int64_t size) {
  QFile file;
  if (!OpenForWriting(root, relativePath, &file)) return QString();
  constexpr std::int64_t kBlock = 1 << 20;
  for (std::int64_t at = 0; at < size; at += kBlock) {
    // The last block is shortened to what remains: 2.5 MiB is written as 1 MiB, 1 MiB, then 0.5
    // MiB. A size of 0 writes nothing and leaves an empty file.
    const QByteArray block = Pattern(at, size - at < kBlock ? size - at : kBlock);
    if (file.write(block) != block.size()) return QString();
  }
  return Finish(&file);
}

QString WriteSparseFile(const QString& root, const QString& relativePath, std::int64_t size) {
  QFile file;
  // resize extends the file with zeros without writing any data.
  if (!OpenForWriting(root, relativePath, &file) || !file.resize(size)) return QString();
  return Finish(&file);
}

}  // namespace testsupport
