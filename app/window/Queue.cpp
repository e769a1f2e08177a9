// The download queue: QListBx, its commands, the URL-list loader and the queue file.
#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

#include <cstdio>
#include <optional>

#include "app/store/QueueFile.h"
#include "app/store/UrlListFile.h"
#include "app/store/WholeFile.h"
#include "app/window/EnablingRules.h"
#include "app/window/QueueModel.h"
#include "app/window/Unit1.h"
#include "platform/Dialogs.h"
#include "platform/SecretBox.h"

namespace app {

void TForm1::AddToQueue(const QByteArray& text, const LinkExtras& extras) {
  // Every source (typed, pasted, a list file, the clipboard, the history, the
  // command line, the browser) comes through here; blanks around a URL are no
  // part of it, and what the queue file cannot hold never enters.
  const QByteArray url = text.trimmed();
  // A text that is empty after trimming, or a URL the queue file format rejects, is dropped
  // without any message.
  if (url.isEmpty() || !QueueFileCanHold(url)) return;
  if (m_queue->Contains(url)) {
    // A duplicate never adds a second entry; it only matters when it brings extras, which then
    // replace the stored ones.
    if (extras.IsEmpty()) return;
  } else {
    m_queue->Append(url);
  }
  if (!extras.IsEmpty()) m_queue->SetExtras(url, extras);
  DataChanged();
}

void TForm1::HeadToDriver() {
  // On an empty queue, QueueEntry(0) returns an empty array and Extras then yields default extras,
  // so nothing is read out of range.
  const QByteArray head = QueueEntry(0);
  const LinkExtras extras = m_queue->Extras(head);
  m_driver->CurrentDownload.Url = head;
  m_driver->CurrentDownload.Extras = RequestExtras{extras.referer, extras.cookie, extras.fileName};
}

QList<QByteArray> TForm1::QueueEntries() const { return m_queue->Entries(); }

int TForm1::QueueCount() const { return m_queue->Count(); }

QByteArray TForm1::QueueEntry(int index) const { return m_queue->Entry(index); }

// An out-of-range index returns before DataChanged, so no change is reported.
void TForm1::RemoveQueueEntry(int index) {
  if (index < 0 || index >= m_queue->Count()) return;
  m_queue->RemoveAt(index);
  DataChanged();
}

void TForm1::LoadUrlList(const QString& fileName) {
  QString reason;
  // QueueUrlList fills in reason only when reading the file fails.
  if (!QueueUrlList(fileName, reason))
    m_deps.dialogs->ShowError(QStringLiteral("Cannot read %1: %2").arg(fileName, reason));
}

bool TForm1::QueueUrlList(const QString& fileName, QString& reason) {
  QByteArray bytes;
  if (!ReadWholeFile(fileName, bytes, reason)) return false;
  // Every parsed URL passes through AddToQueue, so trimming, the format check and duplicate
  // handling apply to list files too.
  for (const QByteArray& url : ParseUrlList(bytes)) AddToQueue(url);
  return true;
}

void TForm1::ReadQueueFile() {
  const QString path = DataFileToRead(kQueueFileName);
  // With no queue file, the queue stays as it is.
  if (!QFileInfo::exists(path)) return;
  QByteArray bytes;
  QString reason;
  if (!ReadWholeFile(path, bytes, reason)) {
    m_deps.dialogs->ShowError(QStringLiteral("Cannot read the queue file %1: %2").arg(path, reason));
    return;
  }
  // The file replaces the queue as it stands: duplicates and empty lines included.
  m_queue->Replace(ParseQueueFile(bytes));
  // This must follow Replace, because Replace drops every entry's extras and SetExtras ignores
  // entries that are not yet queued.
  ReadExtrasFile();
}

void TForm1::ReadExtrasFile() {
  const QString path = DataFileToRead(kExtrasFileName);
  if (!QFileInfo::exists(path)) return;
  QByteArray bytes;
  QString reason;
  std::optional<QMap<QByteArray, LinkExtras>> extras;
  if (ReadWholeFile(path, bytes, reason)) {
    // The sealed text is read as Latin-1. If unsealing fails, or decoding yields nothing, extras
    // stays unset and the reason names the key file.
    const std::optional<QByteArray> plain = m_deps.secrets->Unprotect(QString::fromLatin1(bytes));
    if (plain) extras = DecodeLinkExtras(*plain);
    if (!extras)
      reason = QStringLiteral("it cannot be opened with the key in %1").arg(m_deps.secrets->KeyPath());
  }
  if (!extras) {
    // The entries stay; they are fetched as plain links.
    std::fprintf(stderr, "vextoro: the Referer, cookies and names of queued links in %s are lost: %s\n",
                 path.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
    return;
  }
  // SetExtras skips extras for texts that are no longer queued.
  for (auto it = extras->cbegin(); it != extras->cend(); ++it) m_queue->SetExtras(it.key(), it.value());
}

bool TForm1::WriteExtrasFile(QString* error) {
  const QString path = ExtrasFilePath();
  const QMap<QByteArray, LinkExtras>& extras = m_queue->AllExtras();
  // With nothing to store, a leftover file is removed so that old cookies do not come back on the
  // next start; a missing file counts as success.
  if (extras.isEmpty()) {
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
      if (error) *error = QStringLiteral("Cannot remove %1").arg(path);
      return false;
    }
    return true;
  }
  // Cookies are secrets: sealed, or not written at all.
  const QString sealed = m_deps.secrets->Protect(EncodeLinkExtras(extras));
  // LastError is read right after Protect so that it describes that call. An empty sealed text is
  // treated as failure, and nothing is written.
  QString reason = m_deps.secrets->LastError();
  if (!sealed.isEmpty() && WriteWholeFile(path, sealed.toLatin1(), reason)) return true;
  if (error) *error = QStringLiteral("Cannot write %1: %2").arg(path, reason);
  return false;
}

bool TForm1::WriteQueueFile(QString* error) {
  const QString path = QueueFilePath();
  QString reason;
  // The entries are written in queue order, duplicates included.
  if (WriteWholeFile(path, FormatQueueFile(QueueEntries()), reason)) return true;
  if (error) *error = QStringLiteral("Cannot write the queue file %1: %2").arg(path, reason);
  return false;
}

int TForm1::SelectedQueueIndex() const {
  const QModelIndexList selected = QListBx->selectionModel()->selectedRows();
  // Returns the first selected row, or -1 when nothing is selected.
  return selected.isEmpty() ? -1 : selected.first().row();
}

void TForm1::SelectQueueRow(int row) { QListBx->setCurrentIndex(m_queue->index(row)); }

void TForm1::UpdateMoveButtons() {
  // MoveButtonRule receives -1 when nothing is selected.
  const MoveButtonState state = MoveButtonRule(SelectedQueueIndex(), m_queue->Count());
  UpButton->setEnabled(state.up);
  DownButton->setEnabled(state.down);
}

void TForm1::Button6Click() {
  QString url;
  if (!m_deps.dialogs->InputQuery(QStringLiteral("URL"),
                                  QStringLiteral("Enter the URL you want to download:"), url))
    return;
  if (url.trimmed().isEmpty()) return;
  AddToQueue(url.toUtf8());
}

void TForm1::UpButtonClick() {
  const int s = SelectedQueueIndex();
  // A value below 1 covers both no selection (-1) and the head, which cannot move up; the buttons
  // are refreshed in either case.
  if (s < 1) {
    UpdateMoveButtons();
    return;
  }
  m_queue->Move(s, s - 1);
  // Moving the selection along with the entry keeps the same entry selected, so repeated clicks
  // keep moving it.
  SelectQueueRow(s - 1);
  UpdateMoveButtons();
  DataChanged();
  // The moved entry is the new head: the former head's download gives way to it.
  if (s == 1 && m_driver->CurrentDownload.QueueRunning) CancelCurrentDownload();
}

void TForm1::DownButtonClick() {
  const int s = SelectedQueueIndex();
  // Refuses when nothing is selected or when the selection is already the last row.
  if (s < 0 || s + 1 >= m_queue->Count()) {
    UpdateMoveButtons();
    return;
  }
  m_queue->Move(s, s + 1);
  SelectQueueRow(s + 1);
  UpdateMoveButtons();
  DataChanged();
  // Moving the head down puts another entry first, so a download of the old head gives way to it.
  if (s == 0 && m_driver->CurrentDownload.QueueRunning) CancelCurrentDownload();
}

void TForm1::QListBxClick() { UpdateMoveButtons(); }

void TForm1::QListBxKeyDown(int key) {
  // The Delete key removes the selected entry, just as the menu item does.
  if (key == Qt::Key_Delete) Delete2Click();
}

void TForm1::Delete2Click() {
  const int s = SelectedQueueIndex();
  if (s >= 0) RemoveQueueEntry(s);
  QListBx->clearSelection();
  // The selection has just been cleared, so both move buttons are disabled directly rather than
  // through MoveButtonRule.
  UpButton->setEnabled(false);
  DownButton->setEnabled(false);
  // A download in progress gives way whichever entry went; the run goes on with the head.
  CancelCurrentDownload();
}

void TForm1::Clearlist1Click() {
  // While a run is on, the Start/Stop button is clicked first, so that the run is stopped before
  // its entries disappear.
  if (m_driver->CurrentDownload.QueueRunning) Button4->click();
  // Clearing also drops every entry's extras.
  m_queue->Clear();
  UpButton->setEnabled(false);
  DownButton->setEnabled(false);
  DataChanged();
}

void TForm1::Loadfromfile1Click() {
  QString fileName;
  if (m_deps.dialogs->OpenFile(QStringLiteral("All files (*.*)|*.*"), QStringLiteral("*.*"), fileName)) {
    LoadUrlList(fileName);
  }
}

void TForm1::QMenuPopup() {
  // QueueMenuRule decides the state of all three items from whether a row is selected and how many
  // entries there are.
  const QueueMenuState state = QueueMenuRule(SelectedQueueIndex() >= 0, m_queue->Count());
  Delete2->setEnabled(state.deleteEntry);
  Clearlist1->setEnabled(state.clearList);
  Loadfromfile1->setEnabled(state.loadFromFile);
}

}  // namespace app
