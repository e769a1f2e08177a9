#include "platform/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>

namespace platform {

Dialogs::~Dialogs() = default;

QString QtFilterFromPipeFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      const QString pattern = p.trimmed();
      // On Windows "*.*" matches every file; here it would demand a dot.
      patterns << (pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
    }
    if (patterns.isEmpty()) continue;
    QString name = parts[i].trimmed();
    // Qt reads the patterns from the last parentheses of an entry; a name that
    // already shows its pattern in parentheses would be read as the pattern.
    name.replace(QLatin1Char('('), QLatin1Char('[')).replace(QLatin1Char(')'), QLatin1Char(']'));
    entries << name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return entries.join(QStringLiteral(";;"));
}

QString InitialQtFilter(const QString& qtFilter) {
  const QStringList entries = qtFilter.split(QStringLiteral(";;"), Qt::SkipEmptyParts);
  for (const QString& entry : entries) {
    // The patterns are what stands in the entry's last parentheses.
    const qsizetype open = entry.lastIndexOf(QLatin1Char('('));
    const qsizetype close = entry.lastIndexOf(QLatin1Char(')'));
    if (open < 0 || close < open) continue;
    const QStringList patterns =
        entry.mid(open + 1, close - open - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (patterns.contains(QStringLiteral("*"))) return entry;
  }
  return entries.value(0);
}

QtDialogs::QtDialogs(QWidget* parent) : m_parent(parent) {}

bool QtDialogs::InputQuery(const QString& caption, const QString& prompt, QString& value) {
  QInputDialog dialog(m_parent);
  dialog.setWindowTitle(caption);
  dialog.setLabelText(prompt);
  dialog.setTextValue(value);
  // Wide enough for a URL to be read while it is typed or pasted, and for the
  // window manager to show the caption.
  // The dialog's layout sizes it from its edit, so the edit gets the width.
  const int width = dialog.fontMetrics().averageCharWidth() * kInputQueryWidthInCharacters;
  if (auto* edit = dialog.findChild<QLineEdit*>()) edit->setMinimumWidth(width);
  dialog.setMinimumWidth(width);
  if (dialog.exec() != QDialog::Accepted) return false;
  value = dialog.textValue();
  return true;
}

void QtDialogs::Information(const QString& text) {
  QMessageBox::information(m_parent, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

bool QtDialogs::Confirm(const QString& text) {
  // Escape (and closing the box) give Cancel.
  return QMessageBox::question(m_parent, QApplication::applicationDisplayName(), text,
                               QMessageBox::Yes | QMessageBox::Cancel,
                               QMessageBox::Cancel) == QMessageBox::Yes;
}

namespace {

// Runs a file dialog with `fileName` preselected; on confirmation `fileName` is
// the chosen file.
bool RunFileDialog(QFileDialog& dialog, QString& fileName) {
  if (!fileName.isEmpty()) dialog.selectFile(fileName);
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return false;
  fileName = chosen.first();
  return true;
}

}  // namespace

bool QtDialogs::OpenFile(const QString& filter, const QString& /*defaultExt*/, QString& fileName) {
  QFileDialog dialog(m_parent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  const QString qtFilter = QtFilterFromPipeFilter(filter);
  if (!qtFilter.isEmpty()) {
    dialog.setNameFilter(qtFilter);
    dialog.selectNameFilter(InitialQtFilter(qtFilter));
  }
  return RunFileDialog(dialog, fileName);
}

bool QtDialogs::SaveFile(const QString& initialDir, QString& fileName) {
  QFileDialog dialog(m_parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (!initialDir.isEmpty()) dialog.setDirectory(initialDir);
  return RunFileDialog(dialog, fileName);
}

bool QtDialogs::BrowseFolder(const QString& title, QString& directory) {
  const QString chosen = QFileDialog::getExistingDirectory(m_parent, title, directory);
  if (chosen.isEmpty()) return false;
  directory = chosen;
  return true;
}

void QtDialogs::ShowError(const QString& text) {
  QMessageBox::critical(m_parent, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

void QtDialogs::Notice(const QString& text) {
  if (!m_notice) {
    m_notice = new QMessageBox(QMessageBox::Warning, QApplication::applicationDisplayName(), text,
                               QMessageBox::Ok, m_parent);
    m_notice->setAttribute(Qt::WA_DeleteOnClose);
    m_notice->setModal(false);
  }
  m_notice->setText(text);
  m_notice->show();
  m_notice->raise();
}

}  // namespace platform
