#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>

#include "app/startup/HandOver.h"

namespace app {

// The queue entries shown by QListBx, head first. Each entry keeps its original
// bytes (Qt::UserRole) and shows them decoded as UTF-8. Every change costs what
// it touches, not the length of the queue: a run that takes the head off a queue
// of 100,000 entries pays for one entry.
class TQueueModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  const QList<QByteArray>& Entries() const { return m_entries; }
  int Count() const { return static_cast<int>(m_entries.size()); }
  QByteArray Entry(int row) const;  // empty when out of range
  // Whether an entry equal to `entry` (byte for byte) is queued.
  bool Contains(const QByteArray& entry) const { return m_counts.contains(entry); }

  void Append(const QByteArray& entry);
  void RemoveAt(int row);  // no-op when out of range
  // Moves the entry at `from` to `to` (both in range); views keep their selection on it.
  void Move(int from, int to);
  void Clear();
  // Replaces the whole queue, duplicates and empty entries included; no
  // entry has extras then.
  void Replace(const QList<QByteArray>& entries);

  // What a queued entry brought besides its URL (empty extras: nothing). They
  // go when the last entry of that text leaves the queue.
  void SetExtras(const QByteArray& entry, const LinkExtras& extras);
  LinkExtras Extras(const QByteArray& entry) const { return m_extras.value(entry); }
  const QMap<QByteArray, LinkExtras>& AllExtras() const { return m_extras; }

 private:
  QList<QByteArray> m_entries;
  QMap<QByteArray, LinkExtras> m_extras;  // of queued entries only
  // How many entries hold each text, so Contains needs no scan.
  QHash<QByteArray, int> m_counts;
};

}  // namespace app
