// The play history view.
#pragma once

#include "ui/QueueFrm.h"

// Shows the play history as a list form with its own caption, settings key and empty text, and
// answers that deleting needs no question; the strip is a child widget, so Qt deletes it.
class TkvHistoryForm : public TkvBaseDataForm {
  Q_OBJECT

 public:
  explicit TkvHistoryForm(QWidget* parent = nullptr);
  ~TkvHistoryForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override { return QStringLiteral("History"); }
  QString SettingsKey() const override { return QStringLiteral("HistoryForm"); }
  QString EmptyText() const override { return QStringLiteral("<No history available>"); }
  bool AsksBeforeDelete() const override { return false; }
  TkvListStrip* Strip() const { return m_strip; }

 protected:
  void FillPopupMenu(QMenu& menu) override;

 private:
  TkvListStrip* m_strip;
};
