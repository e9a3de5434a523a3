/*
 * Checks a panel's painting and its enter and leave signals, and how a label fits a long caption,
 * on widgets shown in a real window. Painting is judged by pixels of a grab, hovering by counting
 * signals while the cursor moves in and out. The widgets live on the stack and are declared after
 * their window, so they leave it before it would delete its children.
 */
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>

#include "ControlsTest.h"
#include "ui/controls/kvControls.h"

using kvtest::Pixel;

TEST(PanelTest, PaintHookAlonePaints) {
  auto window = kvtest::MakeWindow();
  TkvPanel panel(window.get());
  panel.setGeometry(0, 0, 50, 40);
  QPalette palette = panel.palette();
  palette.setColor(QPalette::Button, QColor(5, 6, 7));
  panel.setPalette(palette);
  kvtest::ShowWindow(window.get());
  EXPECT_EQ(Pixel(panel.grab().toImage(), 25, 20), QColor(5, 6, 7));
  panel.SetOnPaint([](TkvPanel* sender, QPainter& painter) {
    painter.fillRect(sender->rect(), QColor(9, 8, 7));
  });
  EXPECT_EQ(Pixel(panel.grab().toImage(), 25, 20), QColor(9, 8, 7));
}

TEST(PanelTest, MouseEnterAndLeave) {
  auto window = kvtest::MakeWindow();
  TkvPanel panel(window.get());
  panel.setGeometry(10, 10, 50, 40);
  QSignalSpy enters(&panel, &TkvPanel::MouseEnter);
  QSignalSpy leaves(&panel, &TkvPanel::MouseLeave);
  kvtest::ShowWindow(window.get());
  // Parking the cursor outside first makes the next move a real crossing into the panel, so one
  // enter is due.
  kvtest::CursorAway();
  kvtest::CursorTo(&panel, QPoint(25, 20));
  EXPECT_EQ(enters.size(), 1);
  kvtest::CursorAway();
  EXPECT_EQ(leaves.size(), 1);
  EXPECT_EQ(leaves.at(0).at(0).value<TkvPanel*>(), &panel);
}

TEST(LabelTest, EllipsisOnlyWithoutAutoSize) {
  const QString text = QStringLiteral("A caption far too long for a narrow label");
  auto window = kvtest::MakeWindow();
  TkvLabel fixed(window.get());
  fixed.SetAutoSize(false);
  fixed.setText(text);
  fixed.setGeometry(10, 10, 80, 20);
  TkvLabel sized(window.get());
  sized.setText(text);
  sized.move(10, 40);
  // The same text as a person would expect it cut: ending in "…".
  QLabel reference(window.get());
  reference.setGeometry(10, 70, 80, 20);
  reference.setText(reference.fontMetrics().elidedText(text, Qt::ElideRight, 80));
  ASSERT_TRUE(reference.text().endsWith(QChar(0x2026)));
  QLabel clipped(text, window.get());
  clipped.setGeometry(10, 100, 80, 20);
  kvtest::ShowWindow(window.get());

  EXPECT_EQ(fixed.grab().toImage(), reference.grab().toImage());
  // A plain label of the same size cuts the caption without an ellipsis; if its picture matched
  // too, the comparison above would prove nothing.
  EXPECT_NE(fixed.grab().toImage(), clipped.grab().toImage());
  EXPECT_EQ(fixed.text(), text);  // the text itself stays whole
  EXPECT_GE(sized.width(), sized.fontMetrics().horizontalAdvance(text));
  sized.setText(QStringLiteral("Short"));
  EXPECT_LT(sized.width(), sized.fontMetrics().horizontalAdvance(text));
}
