#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QList>

#include "app/store/HistoryFile.h"

namespace app {

// The history rows shown by HistoryListView in three columns: the caption (the
// URL), sub-item 0 (the status text) and sub-item 1 (the local file). Rows keep
// their original bytes and every sub-item the file gave them; the columns show
// them decoded as UTF-8. Only the caption can be edited in place. Appending a
// row or changing one costs what it touches, not the length of the history.
class THistoryModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // The in-place edit of a caption: a text other than the shown one replaces the
  // caption's bytes and emits CaptionEdited.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  const QList<HistoryRow>& Rows() const { return m_rows; }
  int Count() const { return static_cast<int>(m_rows.size()); }
  // The first row captioned `caption` (byte for byte), or -1.
  int FirstRowOf(const QByteArray& caption) const;

  void Append(const HistoryRow& row);
  void SetSubItems(int row, const QList<QByteArray>& subItems);
  void RemoveAt(int row);  // no-op when out of range
  void Clear();
  void Replace(const QList<HistoryRow>& rows);

 signals:
  void CaptionEdited();

 private:
  void Reindex();

  QList<HistoryRow> m_rows;
  // The rows of each caption in ascending order, so FirstRowOf needs no scan.
  QHash<QByteArray, QList<int>> m_rowsByCaption;
};

}  // namespace app
