#pragma once

#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Dialogs.h"

namespace testsupport {

// Scripted dialogs. Each kind answers from its own queue, front first; an empty
// queue answers Cancel (false), so a test never blocks on a dialog. Every call
// is logged in order as "<Kind>: <texts>", the texts joined by " | ":
//   "InputQuery: caption | prompt | preset"   "Information: text"
//   "Confirm: text"                           "OpenFile: filter | defaultExt"
//   "SaveFile: initialDir | preset"           "BrowseFolder: title | preset"
//   "ShowError: text"                         "Notice: text"
class FakeDialogs : public platform::Dialogs {
 public:
  std::deque<std::optional<QString>> inputAnswers;   // nullopt = Cancel
  std::deque<bool> confirmAnswers;                   // true = Yes
  std::deque<std::optional<QString>> openAnswers;    // chosen file, nullopt = Cancel
  std::deque<std::optional<QString>> saveAnswers;    // chosen path, nullopt = Cancel
  std::deque<std::optional<QString>> folderAnswers;  // chosen directory, nullopt = Cancel

  std::vector<QString> log;
  // Runs after each call has been logged, before it answers (e.g. to let events
  // happen "while the dialog is open").
  std::function<void(const QString& entry)> onCall;

  bool InputQuery(const QString& caption, const QString& prompt, QString& value) override;
  void Information(const QString& text) override;
  bool Confirm(const QString& text) override;
  bool OpenFile(const QString& filter, const QString& defaultExt, QString& fileName) override;
  bool SaveFile(const QString& initialDir, QString& fileName) override;
  bool BrowseFolder(const QString& title, QString& directory) override;
  void ShowError(const QString& text) override;
  void Notice(const QString& text) override;

  // The last log entry, empty when nothing was shown.
  QString LastEntry() const;
  // The texts of the last call of `kind` (e.g. "ShowError"), empty when none.
  QString LastOf(const QString& kind) const;
  // How many calls of `kind` were made.
  int CountOf(const QString& kind) const;
  // The entries of `kind`, texts only, in order.
  std::vector<QString> AllOf(const QString& kind) const;

 private:
  void Record(const QString& kind, const QStringList& texts);
};

}  // namespace testsupport
