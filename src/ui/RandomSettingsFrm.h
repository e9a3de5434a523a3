// The "Random settings" panel: random play, the library's normal or rated
// random mode with its ratings, and random play of the queue. Every change
// goes to the next-track selection at once; the panel follows the selection's
// PM_PROVIDERCHANGED. Main thread only.
#pragma once

#include <QComboBox>

#include "core/Types_kv.h"
#include "ui/SettingsPanelFrm.h"

class QCheckBox;
class QLabel;

// A combo box whose items are check boxes: the list stays open while items
// are ticked, and the box shows the ticked items, or EmptyText when none.
class TkvCheckComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TkvCheckComboBox(QWidget* parent = nullptr);

  void SetEmptyText(const QString& text);
  void AddCheckItem(const QString& text);
  bool Checked(int index) const;
  void SetChecked(int index, bool checked);
  // What the closed box shows.
  QString DisplayText() const;

 signals:
  // A person ticked or unticked an item.
  void CheckedChanged(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Toggle(int index);
  void UpdateDescription();

  QString m_emptyText;
};

class TkvRandomSettingsForm : public TkvSettingsPanelForm {
  Q_OBJECT

 public:
  explicit TkvRandomSettingsForm(QWidget* parent = nullptr);

  // Loads the controls from the next-track selection.
  void LoadControls();

  QCheckBox* chbRandom = nullptr;
  QComboBox* cbDBRandomMode = nullptr;
  QLabel* lblDBRandomMode = nullptr;
  TkvCheckComboBox* cbDBRandomRatings = nullptr;
  QLabel* lblDBRandomRatings = nullptr;
  QCheckBox* chbQueueRandom = nullptr;

 protected:
  void WndProc(TkvMessage& message) override;

 private:
  void UpdateEnabled();
  void RandomClicked(bool checked);
  void ModeChosen(int index);
  void RatingsChanged();
  void QueueRandomClicked(bool checked);

  bool m_loading = false;
};
