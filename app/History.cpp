// The history: HistoryListView, RecordOutcome, its commands and the history file.
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTreeWidget>

#include "app/EnablingRules.h"
#include "app/Unit1.h"
#include "app/WholeFile.h"
#include "platform/ClipboardMonitor.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"

namespace app {
namespace {

// Item data beside the shown texts: the caption's bytes (column 0, Qt::UserRole),
// every sub-item's bytes and the image index.
constexpr int kSubItemsRole = Qt::UserRole + 1;
// The image index sits in column 0's data beside the caption and sub-items, and HistoryRows reads
// it back as an int.
constexpr int kImageIndexRole = Qt::UserRole + 2;

// The caption's bytes are kept apart from the shown text, which is only their UTF-8 rendering.
QByteArray CaptionOf(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toByteArray(); }

QList<QByteArray> SubItemsOf(const QTreeWidgetItem* item) {
  return item->data(0, kSubItemsRole).value<QList<QByteArray>>();
}

}  // namespace

QTreeWidgetItem* TForm1::MakeHistoryItem(const HistoryRow& row) {
  auto* item = new QTreeWidgetItem;
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  item->setData(0, Qt::UserRole, row.caption);
  item->setData(0, kImageIndexRole, row.imageIndex);
  // The bytes are stored before the text, so the text equals their UTF-8 rendering;
  // HistoryItemChanged uses that equality to tell program-set text from an edit.
  item->setText(0, QString::fromUtf8(row.caption));
  SetHistorySubItems(item, row.subItems);
  return item;
}

// Column 1 shows the first sub-item and column 2 the second; the full list stays in item data, and
// any missing entry shows as empty.
void TForm1::SetHistorySubItems(QTreeWidgetItem* item, const QList<QByteArray>& subItems) {
  item->setData(0, kSubItemsRole, QVariant::fromValue(subItems));
  item->setText(1, subItems.size() > 0 ? QString::fromUtf8(subItems.at(0)) : QString());
  item->setText(2, subItems.size() > 1 ? QString::fromUtf8(subItems.at(1)) : QString());
}

// m_historyIndex maps each caption to its rows in list order; RecordOutcome updates only the first
// of them.
void TForm1::IndexHistoryItem(QTreeWidgetItem* item) {
  QList<QTreeWidgetItem*>& rows = m_historyIndex[CaptionOf(item)];
  if (rows.isEmpty()) {
    rows.append(item);
    return;
  }
  // Keep the rows of one caption in list order (only duplicates pay for this).
  const int at = HistoryListView->indexOfTopLevelItem(item);
  qsizetype pos = rows.size();
  while (pos > 0 && HistoryListView->indexOfTopLevelItem(rows.at(pos - 1)) > at) --pos;
  rows.insert(pos, item);
}

// The caption is passed in so that an edited row can be removed under its old bytes. A caption
// left with no rows is erased, so every key has at least one row.
void TForm1::UnindexHistoryItem(QTreeWidgetItem* item, const QByteArray& caption) {
  auto it = m_historyIndex.find(caption);
  if (it == m_historyIndex.end()) return;
  it->removeOne(item);
  if (it->isEmpty()) m_historyIndex.erase(it);
}

void TForm1::ClearHistoryRows() {
  m_historyIndex.clear();
  HistoryListView->clear();
}

void TForm1::RecordOutcome(const QByteArray& url, const QByteArray& status, const QByteArray& localFile) {
  // An empty URL or an empty status records nothing.
  if (url.isEmpty() || status.isEmpty()) return;
  const auto it = m_historyIndex.constFind(url);
  // A listed URL has both sub-items of its first row replaced, so an empty localFile clears the
  // recorded file. A new row goes to the end, and being last it can be appended to the index
  // directly.
  if (it != m_historyIndex.constEnd() && !it->isEmpty()) {
    SetHistorySubItems(it->first(), {status, localFile});
  } else {
    QTreeWidgetItem* item = MakeHistoryItem(HistoryRow{url, 0, {status, localFile}});
    HistoryListView->addTopLevelItem(item);
    m_historyIndex[url].append(item);
  }
  DataChanged();
}

QList<HistoryRow> TForm1::HistoryRows() const {
  QList<HistoryRow> rows;
  const int count = HistoryListView->topLevelItemCount();
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    const QTreeWidgetItem* item = HistoryListView->topLevelItem(i);
    rows.append(HistoryRow{CaptionOf(item), item->data(0, kImageIndexRole).toInt(), SubItemsOf(item)});
  }
  return rows;
}

bool TForm1::SaveListView(QTreeWidget* listView, const QString& fileName, QString* error) {
  QList<HistoryRow> rows;
  // Only the history view supplies rows; any other view writes an encoded empty list.
  if (listView == HistoryListView) {
    rows = HistoryRows();
  }
  QString reason;
  if (WriteWholeFile(fileName, EncodeHistory(rows), reason)) return true;
  if (error) *error = QStringLiteral("Cannot write the history file %1: %2").arg(fileName, reason);
  return false;
}

bool TForm1::LoadListView(QTreeWidget* listView, const QString& fileName, QString* error) {
  // Any other view, or a missing file, counts as success with nothing loaded.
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
  // Rows are replaced only after the read succeeded and the signature matched. A damaged file
  // still loads the rows decoded before the damage, then returns false with their count.
  ClearHistoryRows();
  QList<QTreeWidgetItem*> items;
  items.reserve(result.rows.size());
  for (const HistoryRow& row : result.rows) {
    QTreeWidgetItem* item = MakeHistoryItem(row);
    items.append(item);
    // Items arrive in file order, so appending keeps each caption's index in list order without
    // IndexHistoryItem's search.
    m_historyIndex[row.caption].append(item);
  }
  HistoryListView->addTopLevelItems(items);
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

void TForm1::HistoryItemChanged(QTreeWidgetItem* item, int column) {
  // Only column 0 has stored bytes to keep in step with the text.
  if (column != 0) return;
  const QByteArray oldCaption = CaptionOf(item);
  // Text set by the program matches the stored bytes; a difference is the user's edit.
  if (item->text(0) == QString::fromUtf8(oldCaption)) return;
  UnindexHistoryItem(item, oldCaption);
  // The edited text, as UTF-8, becomes the new caption, and the row is indexed under it at its
  // list position.
  item->setData(0, Qt::UserRole, item->text(0).toUtf8());
  IndexHistoryItem(item);
  DataChanged();
}

void TForm1::DeleteSelectedHistoryRow() {
  const QList<QTreeWidgetItem*> selected = HistoryListView->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* item = selected.first();
  // Only the first selected row goes. It leaves the index before it is deleted, so the index keeps
  // no pointer to a freed item.
  UnindexHistoryItem(item, CaptionOf(item));
  delete item;
  // The view's current item, if any, becomes selected, so the next Delete has a row to act on.
  if (QTreeWidgetItem* focused = HistoryListView->currentItem()) focused->setSelected(true);
  DataChanged();
}

void TForm1::HistoryListViewKeyDown(int key) {
  if (key == Qt::Key_Delete) DeleteSelectedHistoryRow();
}

void TForm1::Delete1Click() { DeleteSelectedHistoryRow(); }

void TForm1::Clearlist2Click() {
  ClearHistoryRows();
  DataChanged();
}

void TForm1::Addtoqueue1Click() {
  const QList<QTreeWidgetItem*> selected = HistoryListView->selectedItems();
  if (!selected.isEmpty()) AddToQueue(CaptionOf(selected.first()));
}

void TForm1::Copytoclipboard1Click() {
  const QList<QTreeWidgetItem*> selected = HistoryListView->selectedItems();
  if (selected.isEmpty()) return;
  const QByteArray url = CaptionOf(selected.first());
  // Capture is suspended; switching it back on reports the clipboard at once,
  // and that report is of our own copy, so it is not taken into the queue.
  m_ignoreClipboard = true;
  // m_clipMon may be null; then only m_ignoreClipboard marks the copy as our own.
  if (m_clipMon) m_clipMon->SetMonitoring(false);
  QGuiApplication::clipboard()->setText(QString::fromUtf8(url));
  // Monitoring resumes only when its check box is ticked.
  if (m_clipMon && ClpMonChkBx->isChecked()) m_clipMon->SetMonitoring(true);
  m_ignoreClipboard = false;
}

void TForm1::Openlocalfile1Click() {
  const QList<QTreeWidgetItem*> selected = HistoryListView->selectedItems();
  if (selected.isEmpty()) return;
  const QList<QByteArray> subItems = SubItemsOf(selected.first());
  // A row with fewer than two sub-items has no local file to open.
  if (subItems.size() < 2) return;
  m_deps.desktop->OpenPath(QFile::decodeName(subItems.at(1)));
}

void TForm1::HistoryMenuPopup() {
  const QList<QTreeWidgetItem*> selected = HistoryListView->selectedItems();
  int subItemCount = 0;
  bool fileExists = false;
  if (selected.size() == 1) {
    const QList<QByteArray> subItems = SubItemsOf(selected.first());
    subItemCount = int(subItems.size());
    // Opening needs exactly two sub-items, a non-empty path and an existing regular file. With no
    // row or several rows selected, the count stays 0 and fileExists stays false.
    fileExists = subItems.size() == 2 && !subItems.at(1).isEmpty() &&
                 QFileInfo(QFile::decodeName(subItems.at(1))).isFile();
  }
  const HistoryMenuState state = HistoryMenuRule(int(selected.size()), subItemCount, fileExists);
  Delete1->setEnabled(state.deleteRow);
  Addtoqueue1->setEnabled(state.addToQueue);
  Copytoclipboard1->setEnabled(state.copyToClipboard);
  Openlocalfile1->setEnabled(state.openLocalFile);
  Clearlist2->setEnabled(state.clearList);
}

}  // namespace app
