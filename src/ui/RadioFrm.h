// The radio station view: rows may be inserted, a text filter over the
// station's texts, and an edited station loses its state marks.
#pragma once

#include "ui/BaseDataFrm.h"

class TkvRadioForm : public TkvBaseDataForm {
  Q_OBJECT

 public:
  explicit TkvRadioForm(QWidget* parent = nullptr);
  ~TkvRadioForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override { return QStringLiteral("Radio"); }
  QString SettingsKey() const override { return QStringLiteral("RadioForm"); }
  QString EmptyText() const override { return QStringLiteral("<No radio stations available>"); }
  bool AllowsInsert() const override { return true; }

  // The text looked for in the artist, title, album, album artist and file
  // name; refreshes the grid and tells the bus.
  void SetFilterText(const QString& text);
  QString FilterText() const { return m_filterText; }

 protected:
  void ContributeFilter(TkvRowFilter& filter) const override;
  void CellEdited(TkvTrack* track, int key) override;
  void showEvent(QShowEvent* event) override;

 private:
  QString m_filterText;
};
