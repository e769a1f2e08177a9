#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace platform {

// Every interaction of the program with the user goes through this interface,
// so that the answers can come from elsewhere than a person. All calls but
// Notice block until the user answers.
class Dialogs {
 public:
  virtual ~Dialogs();

  // Input box; `value` is the preset text in and the entered text out. False on Cancel.
  virtual bool InputQuery(const QString& caption, const QString& prompt, QString& value) = 0;
  // Information box with one OK button.
  virtual void Information(const QString& text) = 0;
  // Confirmation with Yes and Cancel; closing the box counts as Cancel (false).
  virtual bool Confirm(const QString& text) = 0;
  // Open dialog. `filter` is in the "Name|pattern|Name|pattern" form, `defaultExt`
  // like "*.exe" or "exe": the extension a Windows dialog adds to a name typed
  // without one. `fileName` is the chosen path out. False on Cancel.
  virtual bool OpenFile(const QString& filter, const QString& defaultExt, QString& fileName) = 0;
  // Save dialog starting in `initialDir` with `fileName` preset; the full chosen path
  // comes back in `fileName`. No overwrite question, no filter. False on Cancel.
  virtual bool SaveFile(const QString& initialDir, QString& fileName) = 0;
  // Folder browser titled `title`; `directory` is the start in and the choice out.
  virtual bool BrowseFolder(const QString& title, QString& directory) = 0;
  // The standard error message box.
  virtual void ShowError(const QString& text) = 0;
  // A message that waits for nobody: shown, and the call returns at once.
  virtual void Notice(const QString& text) = 0;
};

// Dialogs shown with Qt, owned by `parent` (which may be null).
// The input box is at least this many average characters wide.
inline constexpr int kInputQueryWidthInCharacters = 80;

class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent);

  bool InputQuery(const QString& caption, const QString& prompt, QString& value) override;
  void Information(const QString& text) override;
  bool Confirm(const QString& text) override;
  // A name is taken as typed: `defaultExt` is not added, since most files here
  // (programs above all) have no extension. The dialog starts with the first
  // filter that shows every file (InitialQtFilter).
  bool OpenFile(const QString& filter, const QString& defaultExt, QString& fileName) override;
  bool SaveFile(const QString& initialDir, QString& fileName) override;
  bool BrowseFolder(const QString& title, QString& directory) override;
  void ShowError(const QString& text) override;
  // One non-modal box, reused: a later notice replaces the text of one still shown.
  void Notice(const QString& text) override;

 private:
  QPointer<QWidget> m_parent;
  QPointer<QMessageBox> m_notice;
};

// "Executables|*.exe|All files|*.*" -> "Executables (*.exe);;All files (*)".
// Patterns separated by ";" become blank-separated; "*.*" matches every file.
QString QtFilterFromPipeFilter(const QString& filter);
// The entry of a Qt filter list that a dialog starts with: the first one whose
// patterns include "*", so that no file (one without a dot above all) is hidden at
// first; the first entry when none shows every file.
// "Executables (*.exe);;All files (*)" -> "All files (*)".
QString InitialQtFilter(const QString& qtFilter);

}  // namespace platform
