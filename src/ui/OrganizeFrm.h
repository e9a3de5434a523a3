// The dialog "File organizer": the organizer's settings with an example of
// the names they give, the schedule, and a run started, followed and stopped
// from here. The run itself works on its own thread; the dialog follows it by
// the messages PM_PROGRESS and PM_TASKTEXT.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include "organizer/Organizer_kv.h"
#include "ui/controls/BaseFrm.h"

class TkvOrganizeForm : public TkvBaseForm {
  Q_OBJECT

 public:
  static constexpr const char* Caption = "File organizer";
  static constexpr const char* IntervalWarning = "The organize interval should be between 1 and 120.";
  static constexpr const char* RunningText = "The organizer is running...";
  static constexpr const char* IdleText = "The organizer is idle...";

  TkvOrganizeForm();
  ~TkvOrganizeForm() override;

  // Opens the dialog over owner, modal, unless it is open already; it frees
  // itself when closed.
  static TkvOrganizeForm* Open(QWidget* owner);

  // The settings as the controls show them.
  TkvOrganizeSettings ControlSettings() const;

  QLineEdit& RootDir() { return m_rootDir; }
  QPushButton& BrowseButton() { return m_browse; }
  QComboBox& DirPart() { return m_dirPart; }
  QComboBox& FilePart1() { return m_filePart1; }
  QComboBox& FilePart2() { return m_filePart2; }
  QComboBox& FilePart3() { return m_filePart3; }
  QLabel& Example() { return m_example; }
  QCheckBox& SmartMode() { return m_smartMode; }
  QCheckBox& Schedule() { return m_schedule; }
  QSpinBox& Interval() { return m_interval; }
  QLabel& ProgressLabel() { return m_progressLabel; }
  QProgressBar& ProgressBar() { return m_progress; }
  QPushButton& DefaultsButton() { return m_defaults; }
  QPushButton& OrganizeButton() { return m_organize; }
  QPushButton& OkButton() { return m_ok; }
  QPushButton& CancelButton() { return m_cancel; }

 protected:
  void WndProc(TkvMessage& message) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void LoadControls();
  void FillDefaults();
  // False (after the warning) when the interval is out of range.
  bool CheckInterval();
  bool StoreControls();
  void UpdateExample();
  void UpdateState();
  void Browse();
  void OrganizeOrStop();
  void Ok();

  QPointer<QWidget> m_owner;
  QGroupBox m_general;
  QLabel m_explanation;
  QLabel m_rootLabel;
  QLineEdit m_rootDir;
  QPushButton m_browse;
  QLabel m_dirLabel;
  QComboBox m_dirPart;
  QLabel m_file1Label;
  QComboBox m_filePart1;
  QLabel m_file2Label;
  QComboBox m_filePart2;
  QLabel m_file3Label;
  QComboBox m_filePart3;
  QLabel m_exampleLabel;
  QLabel m_example;
  QCheckBox m_smartMode;
  QLabel m_smartExplanation;
  QGroupBox m_scheduleBox;
  QCheckBox m_schedule;
  QLabel m_intervalLabel;
  QSpinBox m_interval;
  QLabel m_minutesLabel;
  QGroupBox m_progressBox;
  QLabel m_progressLabel;
  QProgressBar m_progress;
  QPushButton m_defaults;
  QPushButton m_organize;
  QPushButton m_ok;
  QPushButton m_cancel;
  bool m_warning = false;
};
