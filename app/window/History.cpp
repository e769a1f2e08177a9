// The history: HistoryListView, RecordOutcome, its commands and the history file.
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QTableView>

#include "app/store/WholeFile.h"
#include "app/window/EnablingRules.h"
#include "app/window/HistoryModel.h"
#include "app/window/Unit1.h"
#include "platform/ClipboardMonitor.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"

namespace app {

// An empty URL or status records nothing. A URL already in the history has the sub-items of its
// first row replaced in place, keeping its position and image index; otherwise a new row with
// image index 0 goes at the end. Either way DataChanged schedules the background save.
void TForm1::RecordOutcome(const QByteArray& url, const QByteArray& status, const QByteArray& localFile) {
  if (url.isEmpty() || status.isEmpty()) return;
  const int row = m_history->FirstRowOf(url);
  if (row >= 0) {
    m_history->SetSubItems(row, {status, localFile});
  } else {
    m_history->Append(HistoryRow{url, 0, {status, localFile}});
  }
  DataChanged();
}

QList<HistoryRow> TForm1::HistoryRows() const { return m_history->Rows(); }

// Gives -1 when no row or several rows are selected, so the commands using it act only on a single
// selection.
int TForm1::SelectedHistoryRow() const {
  const QModelIndexList selected = HistoryListView->selectionModel()->selectedRows();
  return selected.size() == 1 ? selected.first().row() : -1;
}

bool TForm1::SaveListView(QTableView* listView, const QString& fileName, QString* error) {
  QList<HistoryRow> rows;
  // Only the history view gives rows; any other view is written as an empty list, the signature
  // and a zero count.
  if (listView == HistoryListView) rows = m_history->Rows();
  QString reason;
  // WriteWholeFile replaces the file atomically, so a failed write leaves the previous history
  // file in place.
  if (WriteWholeFile(fileName, EncodeHistory(rows), reason)) return true;
  if (error) *error = QStringLiteral("Cannot write the history file %1: %2").arg(fileName, reason);
  return false;
}

bool TForm1::LoadListView(QTableView* listView, const QString& fileName, QString* error) {
  // Another view or a missing file loads nothing and counts as success, so a first start reports
  // no error.
  if (listView != HistoryListView) return true;
  if (!QFileInfo::exists(fileName)) return true;
  QByteArray bytes;
  QString reason;
  if (!ReadWholeFile(fileName, bytes, reason)) {
    if (error) *error = QStringLiteral("Cannot read the history file %1: %2").arg(fileName, reason);
    return false;
  }
  const HistoryDecodeResult result = DecodeHistory(bytes);
  // Another signature: not a history file; the list keeps what it has.
  if (result.outcome == HistoryDecodeResult::Outcome::BadSignature) return true;
  // A damaged file still replaces the list with the complete rows read before the damage; false is
  // returned afterwards with the message.
  m_history->Replace(result.rows);
  if (result.outcome == HistoryDecodeResult::Outcome::Damaged) {
    if (error) {
      *error = QStringLiteral(
                   "The history file %1 is damaged (%2); the %3 complete rows before the damage were kept.")
                   .arg(fileName, result.damage)
                   .arg(result.rows.size());
    }
    return false;
  }
  return true;
}

void TForm1::DeleteSelectedHistoryRow() {
  const int row = SelectedHistoryRow();
  if (row < 0) return;
  m_history->RemoveAt(row);
  // The row that now has the focus becomes the selected one.
  const QModelIndex focused = HistoryListView->currentIndex();
  if (focused.isValid()) {
    HistoryListView->selectionModel()->select(
        focused, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  DataChanged();
}

void TForm1::HistoryListViewKeyDown(int key) {
  if (key == Qt::Key_Delete) DeleteSelectedHistoryRow();
}

void TForm1::Delete1Click() { DeleteSelectedHistoryRow(); }

void TForm1::Clearlist2Click() {
  m_history->Clear();
  DataChanged();
}

void TForm1::Addtoqueue1Click() {
  const int row = SelectedHistoryRow();
  // The caption is the row's URL, so the URL itself is queued.
  if (row >= 0) AddToQueue(m_history->Rows().at(row).caption);
}

void TForm1::Copytoclipboard1Click() {
  const int row = SelectedHistoryRow();
  if (row < 0) return;
  const QByteArray url = m_history->Rows().at(row).caption;
  // Capture is suspended; switching it back on reports the clipboard at once,
  // and that report is of our own copy, so it is not taken into the queue.
  m_ignoreClipboard = true;
  // m_clipMon is null once the exit sequence has deleted it, hence both checks.
  if (m_clipMon) m_clipMon->SetMonitoring(false);
  QGuiApplication::clipboard()->setText(QString::fromUtf8(url));
  // Monitoring resumes only when the capture check box is on, so a copy made with capture off
  // leaves it off.
  if (m_clipMon && ClpMonChkBx->isChecked()) m_clipMon->SetMonitoring(true);
  m_ignoreClipboard = false;
}

void TForm1::Openlocalfile1Click() {
  const int row = SelectedHistoryRow();
  if (row < 0) return;
  const QList<QByteArray> subItems = m_history->Rows().at(row).subItems;
  // Rows read from a file may carry fewer sub-items; without the second there is no local path to
  // open.
  if (subItems.size() < 2) return;
  // QFile::decodeName turns the stored bytes back into a path in the local file-name encoding.
  m_deps.desktop->OpenPath(QFile::decodeName(subItems.at(1)));
}

void TForm1::HistoryMenuPopup() {
  // All selected rows are counted, while `row` is -1 unless exactly one is selected, so a multiple
  // selection disables the single-row commands.
  const int selectedCount = static_cast<int>(HistoryListView->selectionModel()->selectedRows().size());
  const int row = SelectedHistoryRow();
  int subItemCount = 0;
  bool fileExists = false;
  if (row >= 0) {
    const QList<QByteArray> subItems = m_history->Rows().at(row).subItems;
    subItemCount = int(subItems.size());
    // The path must be non-empty and name a regular file; a directory or a deleted file leaves
    // "Open local file" disabled.
    fileExists = subItems.size() == 2 && !subItems.at(1).isEmpty() &&
                 QFileInfo(QFile::decodeName(subItems.at(1))).isFile();
  }
  const HistoryMenuState state = HistoryMenuRule(selectedCount, subItemCount, fileExists);
  Delete1->setEnabled(state.deleteRow);
  Addtoqueue1->setEnabled(state.addToQueue);
  Copytoclipboard1->setEnabled(state.copyToClipboard);
  Openlocalfile1->setEnabled(state.openLocalFile);
  Clearlist2->setEnabled(state.clearList);
}

}  // namespace app
