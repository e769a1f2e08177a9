/*
 * Keeps the queue as a list of raw entries plus two lookups: a count of how many entries carry
 * each text, which answers Contains, and the extras keyed by text. Append, RemoveAt and Replace
 * keep the counts in step, and a text's extras are dropped when its count reaches zero. Every
 * change goes through Qt's begin/end notifications so that attached views follow it.
 */
#include "app/window/QueueModel.h"

namespace app {

int TQueueModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant TQueueModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return QVariant();
  const QByteArray& entry = m_entries.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromUtf8(entry);
    case Qt::UserRole:
      // UserRole gives the raw bytes, so no data is lost when an entry is not valid UTF-8.
      return entry;
    default:
      return QVariant();
  }
}

QByteArray TQueueModel::Entry(int row) const {
  return row >= 0 && row < Count() ? m_entries.at(row) : QByteArray();
}

void TQueueModel::Append(const QByteArray& entry) {
  beginInsertRows(QModelIndex(), Count(), Count());
  m_entries.append(entry);
  ++m_counts[entry];
  endInsertRows();
}

void TQueueModel::RemoveAt(int row) {
  if (row < 0 || row >= Count()) return;
  beginRemoveRows(QModelIndex(), row, row);
  const QByteArray entry = m_entries.takeAt(row);
  // A text queued twice keeps its extras until its last copy leaves the queue.
  if (--m_counts[entry] <= 0) {
    m_counts.remove(entry);
    m_extras.remove(entry);
  }
  endRemoveRows();
}

void TQueueModel::Move(int from, int to) {
  if (from == to || from < 0 || to < 0 || from >= Count() || to >= Count()) return;
  // The destination is the row before which the entry lands in the list as it was.
  beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
  m_entries.move(from, to);
  endMoveRows();
}

void TQueueModel::Clear() { Replace({}); }

void TQueueModel::Replace(const QList<QByteArray>& entries) {
  beginResetModel();
  m_entries = entries;
  m_counts.clear();
  m_extras.clear();
  for (const QByteArray& entry : m_entries) ++m_counts[entry];
  endResetModel();
}

void TQueueModel::SetExtras(const QByteArray& entry, const LinkExtras& extras) {
  // Extras are kept only for texts that are in the queue.
  if (!Contains(entry)) return;
  if (extras.IsEmpty()) {
    m_extras.remove(entry);
  } else {
    m_extras.insert(entry, extras);
  }
}

}  // namespace app
