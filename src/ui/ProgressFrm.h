// A small window with a title and a bar: what the list upgrade at start-up
// shows while it works. It is owned by whoever shows it (it is not freed when
// it closes).
#pragma once

#include <QProgressBar>

#include "core/Core_kv.h"
#include "ui/controls/BaseFrm.h"

// Moves a window so that it is centred over owner (when owner is shown).
void CentreOver(QWidget& window, const QWidget* owner);

class TkvProgressForm : public TkvBaseForm, public IkvProgressDisplay {
  Q_OBJECT

 public:
  TkvProgressForm();
  ~TkvProgressForm() override;

  void Start(const QString& title, int maximum) override;
  void SetPosition(int position) override;
  void Stop() override;

  QProgressBar& Bar() { return m_bar; }

 private:
  QProgressBar m_bar;
};
