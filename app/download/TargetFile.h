#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace app {

// The text after the last "/" (all of it without a "/", empty when it ends in "/").
QByteArray FileNameFromURL(const QByteArray& text);

// Why a file name taken from a URL cannot be used as a target inside the download
// directory, or an empty text when it can. The name never holds "/", since it is what
// follows the last one.
QString TargetNameProblem(const QByteArray& name);

// The directory text followed by the name, with a "/" between them when the directory
// does not end in one, as the bytes the file system is given: the name keeps the
// URL's bytes, so two different URLs never share a file through decoding.
QByteArray JoinTargetPath(const QString& directory, const QByteArray& name);

// What an item records when its target is a symbolic link.
inline constexpr const char* kSymbolicLinkTargetText =
    "Failed: cannot open the local file (it is a symbolic link, which is not followed)";

// True when `nativePath` itself is a symbolic link (dangling or not).
bool IsSymbolicLink(const QByteArray& nativePath);

// True when `nativePath` names a regular file (not a directory, device or FIFO).
bool IsRegularFile(const QByteArray& nativePath);

// The size of the file at `nativePath` (symbolic links followed), -1 when there is none.
std::int64_t LocalFileSize(const QByteArray& nativePath);

}  // namespace app
