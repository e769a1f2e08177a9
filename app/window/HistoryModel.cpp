/*
 * Holds the history as a list of rows, plus a hash from each caption's bytes to the ascending row
 * numbers that carry it, and shows the rows to Qt views as a three-column table. Every change to
 * the rows goes through QAbstractTableModel's begin/end notifications and keeps the hash in step.
 * Append and setData adjust one entry, while RemoveAt and Replace rebuild the whole hash with
 * Reindex. FirstRowOf reads only the hash, so callers can find a caption without walking the rows.
 */
#include "app/window/HistoryModel.h"

#include <algorithm>

namespace app {

int THistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

// The table has three columns at the top level and no children under any cell.
int THistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant THistoryModel::data(const QModelIndex& index, int role) const {
  // Rows past the end, and roles other than display, edit and tooltip, give an empty variant; all
  // three accepted roles return the same text.
  if (!index.isValid() || index.row() >= Count()) return QVariant();
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return QVariant();
  const HistoryRow& row = m_rows.at(index.row());
  if (index.column() == 0) return QString::fromUtf8(row.caption);
  // Columns 1 and 2 map to sub-items 0 and 1. A row with fewer sub-items shows an empty string, so
  // a row with one sub-item leaves column 2 blank.
  const int sub = index.column() - 1;
  return sub < row.subItems.size() ? QString::fromUtf8(row.subItems.at(sub)) : QString();
}

QVariant THistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
  switch (section) {
    case 0:
      return QStringLiteral("URL");
    case 1:
      return QStringLiteral("Status");
    case 2:
      return QStringLiteral("Local file");
    default:
      return QVariant();
  }
}

Qt::ItemFlags THistoryModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  // Only column 0 gets the editable flag, and that flag is what lets a view open an editor on the
  // caption.
  if (index.isValid() && index.column() == 0) flags |= Qt::ItemIsEditable;
  return flags;
}

bool THistoryModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Anything but an edit of column 0 within range is refused with false, and the view then keeps
  // the old value.
  if (role != Qt::EditRole || !index.isValid() || index.column() != 0 || index.row() >= Count()) return false;
  HistoryRow& row = m_rows[index.row()];
  const QString text = value.toString();
  // The editor hands back the shown text when nothing was typed; the stored bytes
  // (which need not be UTF-8) stay as they are.
  if (text == QString::fromUtf8(row.caption)) return true;
  // Takes this row out of its old caption's list and drops the list once it is empty, so the hash
  // holds no caption that no row has.
  QList<int>& oldRows = m_rowsByCaption[row.caption];
  oldRows.removeOne(index.row());
  if (oldRows.isEmpty()) m_rowsByCaption.remove(row.caption);
  row.caption = text.toUtf8();
  QList<int>& newRows = m_rowsByCaption[row.caption];
  // Inserts at the lower_bound position to keep the list ascending. For example, rows {2, 9} under
  // the new caption plus an edit of row 5 give {2, 5, 9}, and FirstRowOf still returns 2.
  newRows.insert(std::lower_bound(newRows.begin(), newRows.end(), index.row()) - newRows.begin(),
                 index.row());
  emit dataChanged(index, index);
  emit CaptionEdited();
  return true;
}

int THistoryModel::FirstRowOf(const QByteArray& caption) const {
  const auto it = m_rowsByCaption.constFind(caption);
  // A caption with no rows is normally absent from the hash; the isEmpty test keeps first() from
  // being called on an empty list anyway.
  return it == m_rowsByCaption.constEnd() || it->isEmpty() ? -1 : it->first();
}

void THistoryModel::Append(const HistoryRow& row) {
  beginInsertRows(QModelIndex(), Count(), Count());
  m_rows.append(row);
  // After the append, Count() - 1 is the new row. It is larger than any row already indexed, so
  // appending keeps each list ascending.
  m_rowsByCaption[row.caption].append(Count() - 1);
  endInsertRows();
}

void THistoryModel::SetSubItems(int row, const QList<QByteArray>& subItems) {
  if (row < 0 || row >= Count()) return;
  m_rows[row].subItems = subItems;
  emit dataChanged(index(row, 1), index(row, 2));
}

void THistoryModel::RemoveAt(int row) {
  if (row < 0 || row >= Count()) return;
  beginRemoveRows(QModelIndex(), row, row);
  m_rows.removeAt(row);
  // The rows after it move up; deleting is a user's command, so rebuilding is fine.
  Reindex();
  endRemoveRows();
}

void THistoryModel::Clear() { Replace({}); }

void THistoryModel::Replace(const QList<HistoryRow>& rows) {
  beginResetModel();
  m_rows = rows;
  Reindex();
  endResetModel();
}

void THistoryModel::Reindex() {
  m_rowsByCaption.clear();
  // Walking the rows in order appends the indices in ascending order, which FirstRowOf relies on.
  for (int i = 0; i < Count(); ++i) m_rowsByCaption[m_rows.at(i).caption].append(i);
}

}  // namespace app
