// The statistics window's table: counts, losses and NACKs of the client and of the service,
// and the start-up delay, from the latest statistics dictionary of the running session.
#pragma once

#include <QAbstractTableModel>
#include <QVariantMap>

namespace quorvel::app {

class StatsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  const QVariantMap& stats() const { return _stats; }

 public slots:
  void setItems(const QVariantMap& items);

 private:
  QVariantMap _stats;
};

}  // namespace quorvel::app
