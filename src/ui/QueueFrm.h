// The queue and the play history: list views with a top strip whose caption
// switches to the other view and whose arrow button opens the view menu.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include "ui/BaseDataFrm.h"

// The strip above the queue and history grids: 19 pixels in #7F9DB9, an
// arrow button and the white bold caption.
class TkvListStrip : public QWidget {
  Q_OBJECT

 public:
  TkvListStrip(const QString& caption, const QString& hint, QWidget* parent);

  QToolButton* MenuButton() const { return m_button; }
  QLabel* CaptionLabel() const { return m_caption; }
  // The menu the arrow opens just below itself; the main window puts its
  // commands to show the queue and the history in it.
  QMenu* ViewMenu() const { return m_menu.get(); }

 Q_SIGNALS:
  // The caption was double-clicked: the main window runs the command that
  // shows the other view.
  void SwitchRequested();
  // The arrow was pressed, before the menu opens.
  void MenuRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<QMenu> m_menu;
  QToolButton* m_button;
  QLabel* m_caption;
};

class TkvQueueForm : public TkvBaseDataForm {
  Q_OBJECT

 public:
  explicit TkvQueueForm(QWidget* parent = nullptr);
  ~TkvQueueForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override { return QStringLiteral("Queue"); }
  QString SettingsKey() const override { return QStringLiteral("QueueForm"); }
  QString EmptyText() const override { return QStringLiteral("<The queue is empty>"); }
  bool AsksBeforeDelete() const override { return false; }
  bool AcceptsRowDrops() const override { return true; }
  TkvListStrip* Strip() const { return m_strip; }

 protected:
  void FillPopupMenu(QMenu& menu) override;

 private:
  TkvListStrip* m_strip;
};
