#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace testsupport {

// The bytes of the file at `path`, or "<missing>" when it cannot be read. A
// QByteArray path is a name in the file system's own bytes.
QByteArray ReadFile(const QString& path);
QByteArray ReadFile(const QByteArray& path);
// Replaces the file at `path` with `bytes`; a failure fails the running test.
void WriteFile(const QString& path, const QByteArray& bytes);
void WriteFile(const QByteArray& path, const QByteArray& bytes);

// The known content of generated test files: byte i is PatternByte(i).
char PatternByte(std::int64_t offset);
QByteArray Pattern(std::int64_t offset, std::int64_t length);

// Files and directories that the fixtures' servers serve. Each takes a path
// relative to root, makes the missing directories on the way (mode 0755) and
// gives files mode 0644, so that a server that drops its privileges can still
// read them. Each returns the full path, or an empty string on failure.
QString MakeDirectory(const QString& root, const QString& relativePath);
QString WriteBytesFile(const QString& root, const QString& relativePath, const QByteArray& bytes);
// size bytes of Pattern, written in blocks of 1 MiB (fine for a file of a GiB).
QString WritePatternFile(const QString& root, const QString& relativePath, std::int64_t size);
// size zero bytes without a block on disk: a large file made at once, read
// from memory by the server.
QString WriteSparseFile(const QString& root, const QString& relativePath, std::int64_t size);

}  // namespace testsupport
