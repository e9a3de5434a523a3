// The encoder window: a list view over the list "Encoder" that works through
// it one track at a time, with a progress column, Start/Stop, the settings
// and auto-start. It is a top-level window that stays on top; closing it only
// hides it. Main thread only.
#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>

#include "ui/BaseDataFrm.h"

class TkvEncoderForm;

// The grid's cells, with the progress column drawn as the encoder's state:
// a bar for the track being encoded, else the text of its state.
class TkvEncoderGridDelegate : public TkvGridDelegate {
  Q_OBJECT
 public:
  explicit TkvEncoderGridDelegate(TkvEncoderForm* form);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The text a cell shows; whether it shows a bar instead.
  QString ShownText(const QModelIndex& index) const;
  bool ShowsBar(const QModelIndex& index) const;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  bool IsProgress(const QModelIndex& index) const;
  TkvEncoderForm* m_form;
};

class TkvEncoderForm : public TkvBaseDataForm {
  Q_OBJECT

 public:
  // owner: the window it belongs to (it stays above it); not a Qt parent, so
  // the form stays a window of its own. The caller owns the form.
  explicit TkvEncoderForm(QWidget* owner = nullptr);
  ~TkvEncoderForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override { return QStringLiteral("Encoder"); }
  QString SettingsKey() const override { return QStringLiteral("EncoderForm"); }
  QString EmptyText() const override { return QStringLiteral("<No tracks to encode>"); }

  // What the progress cell of a track shows when no bar is drawn.
  static QString ProgressText(int progress);
  // The track whose bar is drawn: the one being encoded.
  const TkvTrack* CurrentTrack() const;
  bool Stopped() const { return m_stopped; }
  bool TimerRunning() const { return m_timer.isActive(); }

  QPushButton* StartButton() const { return m_start; }
  QPushButton* SettingsButton() const { return m_settingsButton; }
  QCheckBox* AutoStartBox() const { return m_autoStart; }
  TkvEncoderGridDelegate* Delegate() const { return m_delegate; }

  // Opens the settings dialog; replaceable so tests need no modal window.
  std::function<void(QWidget* parent)> OpenSettings;

  void Start();
  void Stop();
  // One tick of the timer, run now.
  void Tick();

 protected:
  void WndProc(TkvMessage& message) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateControls();
  void SetCurrentProgress(int progress, bool forget);
  void OnListChanged(TkvMessage& message);

  QPointer<QWidget> m_owner;
  QPushButton* m_start = nullptr;
  QPushButton* m_settingsButton = nullptr;
  QCheckBox* m_autoStart = nullptr;
  TkvEncoderGridDelegate* m_delegate = nullptr;
  QTimer m_timer;
  TkvTrack* m_current = nullptr;  // in the list "Encoder", while it is encoded
  bool m_stopped = false;
};
