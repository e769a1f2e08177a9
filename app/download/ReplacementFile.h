#pragma once

#include <QByteArray>
#include <QString>

namespace app {

// A new version of a file, written beside it and moved over it only once it is
// whole, so that the bytes on disk are never lost to an attempt that fails.
//
// The replacement is an empty file in the target's directory (the move is then
// a rename, which replaces the target at once), under a fresh name, created
// exclusively and never through a symbolic link, with the mode any new file of
// the user gets. It is removed again unless committed.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the replacement of `targetPath`; false with ErrorText when it cannot.
  bool Create(const QByteArray& targetPath);
  // The replacement's path while there is one.
  const QByteArray& Path() const { return m_path; }
  // Moves the written replacement over the target (its bytes on stable storage
  // first). False with ErrorText; the replacement is removed either way.
  bool Commit();
  // Removes the replacement; the target stays as it was.
  void Discard();
  QString ErrorText() const { return m_error; }

 private:
  QByteArray m_target;
  QByteArray m_path;
  QString m_error;
};

}  // namespace app
