/*
 * Shows the latest statistics map as a fixed table of five rows and three columns. A map passed to
 * setItems replaces the previous one whole, and data then looks up each counter on demand, first
 * by block and then by key inside it. Until a block arrives, its cells show a dash.
 */
#include "app/stats_model.h"

namespace quorvel::app {

namespace {

// Row order is shared by kCounters, kLabels and kVertical, so a row moves in all three together.
constexpr int kRows = 5;
constexpr int kColumns = 3;

struct Field {
  const char* block;
  const char* key;
};

// Columns "Send" and "Receive" of the four counter rows.
constexpr Field kCounters[4][2] = {
    {{"outbound-rtp", "packetsSent"}, {"inbound-rtp", "packetsReceived"}},
    {{"remote-outbound-rtp", "packetsSent"}, {"remote-inbound-rtp", "packetsReceived"}},
    {{"remote-inbound-rtp", "packetsLost"}, {"inbound-rtp", "packetsLost"}},
    {{"inbound-rtp", "nackCount"}, {"outbound-rtp", "nackCount"}},
};

constexpr const char* kLabels[kRows] = {"Client", "Server", "-", "-", " "};
constexpr const char* kHorizontal[kColumns] = {"Type", "Send", "Receive"};
constexpr const char* kVertical[kRows] = {"Packet Count", "Packet Count", "Packet Lost", "Nack Count",
                                          "Delay (sec)"};

}  // namespace

// A cell has no children: a table that gave rows under a cell would be walked as an endless tree.
int StatsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kRows; }
int StatsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant StatsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  const int row = index.row();
  const int column = index.column();
  if (row < 0 || row >= kRows) return QStringLiteral("-");
  if (column < 0 || column >= kColumns) return {};
  if (column == 0) return QString::fromLatin1(kLabels[row]);
  // The delay is a top-level value without a block, and kCounters has no fifth entry, so this row
  // must return before the lookup below.
  if (row == 4) {
    if (column == 2) return QStringLiteral(" ");
    const auto delay = _stats.constFind(QStringLiteral("delay"));
    return delay == _stats.cend() ? QVariant(QStringLiteral("-")) : *delay;
  }
  // Column 0 has already returned, so row 2, column 1 reads kCounters[2][0], the packetsLost of
  // remote-inbound-rtp.
  const Field& field = kCounters[row][column - 1];
  const QVariantMap block = _stats.value(QString::fromLatin1(field.block)).toMap();
  // A block that lacks only the key gives an invalid QVariant instead, hence a blank cell.
  if (block.isEmpty()) return QStringLiteral("-");
  return block.value(QString::fromLatin1(field.key));
}

QVariant StatsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal && section >= 0 && section < kColumns)
    return QString::fromLatin1(kHorizontal[section]);
  if (orientation == Qt::Vertical && section >= 0 && section < kRows)
    return QString::fromLatin1(kVertical[section]);
  return {};
}

void StatsModel::setItems(const QVariantMap& items) {
  // The map changes only inside the reset, which makes attached views discard their indexes and
  // read again.
  beginResetModel();
  _stats = items;
  endResetModel();
}

}  // namespace quorvel::app
