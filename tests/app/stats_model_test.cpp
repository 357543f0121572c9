/*
 * Checks the table model that turns one dictionary of stream statistics into five rows and three
 * columns. The first test walks a list of cases, each pairing an input dictionary with the fifteen
 * cells it must give; the second covers headers, other roles and invalid indexes; the third hands
 * two reports to one model. All of them use the full dictionary, whose numbers all differ, so a
 * cell read from the wrong block or key shows up as a wrong value.
 */
#include "app/stats_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/qt_test_app.h"

namespace quorvel::app {
namespace {

QVariantMap full_stats() {
  return {
      {"outbound-rtp", QVariantMap{{"packetsSent", 101}, {"bytesSent", 9000}, {"nackCount", 7}}},
      {"inbound-rtp", QVariantMap{{"packetsReceived", 102}, {"packetsLost", 3}, {"nackCount", 5}}},
      {"remote-outbound-rtp", QVariantMap{{"packetsSent", 103}, {"bytesSent", 9100}}},
      {"remote-inbound-rtp", QVariantMap{{"packetsReceived", 104}, {"packetsLost", -2}}},
      {"delay", 0.25},
      {"packets-lost-percent", 1.5},
  };
}

// Every cell of the table for one dictionary.
struct Case {
  const char* name;
  QVariantMap stats;
  // Expected values by row, then by column in the order of the headers: Type, Send, Receive.
  QVariant cells[5][3];
};

// The dash marks a missing value and is also the fixed label of the loss and nack rows. The single
// space fills the delay row on both sides of its one value.
const QVariant kDash = QStringLiteral("-");
const QVariant kBlank = QStringLiteral(" ");
const QVariant kClient = QStringLiteral("Client");
const QVariant kServer = QStringLiteral("Server");

std::vector<Case> cases() {
  const QVariant empty_table[5][3] = {{kClient, kDash, kDash},
                                      {kServer, kDash, kDash},
                                      {kDash, kDash, kDash},
                                      {kDash, kDash, kDash},
                                      {kBlank, kDash, kBlank}};
  std::vector<Case> out;
  // Taking the table by reference to a 5 by 3 array lets the compiler reject one of another shape.
  // Arrays cannot be assigned, hence the copy cell by cell.
  auto add = [&](const char* name, QVariantMap stats, const QVariant(&cells)[5][3]) {
    Case c{name, std::move(stats), {}};
    for (int r = 0; r < 5; ++r)
      for (int k = 0; k < 3; ++k) c.cells[r][k] = cells[r][k];
    out.push_back(std::move(c));
  };
  add("new model", {}, empty_table);
  add("only the loss percentage", {{"packets-lost-percent", 12.5}}, empty_table);
  // A block that is present but lacks its counters gives dashes, not zeros.
  add("empty blocks", {{"inbound-rtp", QVariantMap{}}, {"outbound-rtp", QVariantMap{}}}, empty_table);
  // The loss row takes -2 from remote-inbound-rtp, unclamped, and 3 from inbound-rtp. The nack row
  // is crossed: 5 under Send is the inbound-rtp count and 7 under Receive the outbound-rtp one.
  // Byte counts and the loss percentage reach no cell.
  const QVariant full[5][3] = {
      {kClient, 101, 102}, {kServer, 103, 104}, {kDash, -2, 3}, {kDash, 5, 7}, {kBlank, 0.25, kBlank}};
  add("every block", full_stats(), full);
  const QVariant zero_delay[5][3] = {{kClient, kDash, kDash},
                                     {kServer, kDash, kDash},
                                     {kDash, kDash, kDash},
                                     {kDash, kDash, kDash},
                                     {kBlank, 0.0, kBlank}};
  // The key's presence decides, not its value: a delay of 0.0 is shown as a number, while a
  // missing one is a dash.
  add("a delay of zero", {{"delay", 0.0}}, zero_delay);
  return out;
}

TEST(StatsModel, EveryCellForEachDictionary) {
  quorvel::testing::qt_app();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    StatsModel model;
    // Watches the model's signals and checks its consistency during setItems; in Fatal mode a
    // violation aborts the whole test program.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The empty case skips setItems, so it checks the table as the constructor leaves it.
    if (!c.stats.isEmpty()) model.setItems(c.stats);
    ASSERT_EQ(model.rowCount(), 5);
    ASSERT_EQ(model.columnCount(), 3);
    for (int r = 0; r < 5; ++r)
      for (int k = 0; k < 3; ++k) {
        const QVariant got = model.data(model.index(r, k));
        EXPECT_EQ(got, c.cells[r][k]) << "cell " << r << "," << k << ": " << got.toString().toStdString();
        // Labels are texts and counters numbers, so a view formats the numbers itself.
        EXPECT_EQ(got.typeId() == QMetaType::QString, c.cells[r][k].typeId() == QMetaType::QString)
            << "cell " << r << "," << k;
      }
  }
}

TEST(StatsModel, HeadersAndOtherRolesAnswerOnlyTheDisplayRole) {
  quorvel::testing::qt_app();
  StatsModel model;
  model.setItems(full_stats());
  const QStringList horizontal{"Type", "Send", "Receive"};
  const QStringList vertical{"Packet Count", "Packet Count", "Packet Lost", "Nack Count", "Delay (sec)"};
  for (int s = 0; s < 3; ++s) EXPECT_EQ(model.headerData(s, Qt::Horizontal).toString(), horizontal[s]);
  for (int s = 0; s < 5; ++s) EXPECT_EQ(model.headerData(s, Qt::Vertical).toString(), vertical[s]);
  // One past the last section in each direction, and a negative section, must give an invalid
  // QVariant.
  EXPECT_FALSE(model.headerData(3, Qt::Horizontal).isValid());
  EXPECT_FALSE(model.headerData(5, Qt::Vertical).isValid());
  EXPECT_FALSE(model.headerData(-1, Qt::Vertical).isValid());
  EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
  for (int role : {Qt::EditRole, Qt::ToolTipRole, Qt::TextAlignmentRole, Qt::FontRole})
    EXPECT_FALSE(model.data(model.index(0, 1), role).isValid()) << role;
  EXPECT_FALSE(model.data(QModelIndex()).isValid());
  // A cell is no parent.
  EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
  EXPECT_EQ(model.columnCount(model.index(0, 0)), 0);
}

TEST(StatsModel, EachReportResetsTheModelAndTheLastOneStays) {
  quorvel::testing::qt_app();
  StatsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  model.setItems(full_stats());
  auto second = full_stats();
  // The whole block is replaced, so packetsSent goes from 101 to 250 and nackCount from 7 to 9.
  second["outbound-rtp"] = QVariantMap{{"packetsSent", 250}, {"nackCount", 9}};
  model.setItems(second);
  EXPECT_EQ(reset.count(), 2);
  // The second report replaces the first and is not added to it: 250, not 351.
  EXPECT_EQ(model.data(model.index(0, 1)), QVariant(250));
  EXPECT_EQ(model.data(model.index(3, 2)), QVariant(9));
}

}  // namespace
}  // namespace quorvel::app
