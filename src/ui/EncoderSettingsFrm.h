// The encoder settings dialog: the general options (what happens to encoded
// tracks, the output folder) and the encoding mode with its options. OK and
// Apply store every control into the encoder; Defaults puts the defaults into
// the controls. Main thread only.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <functional>

struct TkvEncoderOptions;

class TkvEncoderSettingsForm : public QDialog {
  Q_OBJECT

 public:
  explicit TkvEncoderSettingsForm(QWidget* parent = nullptr);
  ~TkvEncoderSettingsForm() override;

  // Stores the controls into the encoder.
  void Apply();
  // The defaults into the controls (nothing is stored).
  void Defaults();

  // Chooses the output folder (the folder browser); replaceable for tests.
  std::function<QString(const QString& folder)> ChooseFolder;

  QCheckBox* AutoRemoveBox() const { return m_autoRemove; }
  QCheckBox* AddToLibraryBox() const { return m_addToLibrary; }
  QCheckBox* AddToQueueBox() const { return m_addToQueue; }
  QLineEdit* OutputPathEdit() const { return m_outputPath; }
  QPushButton* BrowseButton() const { return m_browse; }
  QComboBox* QualityBox() const { return m_quality; }
  QComboBox* ChannelBox() const { return m_channel; }
  QRadioButton* ModeButton(int mode) const;
  QComboBox* CBRBox() const { return m_cbr; }
  QComboBox* VBRMinBox() const { return m_vbrMin; }
  QComboBox* VBRMaxBox() const { return m_vbrMax; }
  QComboBox* VBRMethodBox() const { return m_vbrMethod; }
  QComboBox* VBRQualityBox() const { return m_vbrQuality; }
  QComboBox* PresetBox() const { return m_preset; }
  QLabel* PresetInfo() const { return m_presetInfo; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* ApplyButton() const { return m_apply; }
  QPushButton* DefaultsButton() const { return m_defaults; }

 private:
  void Show(const TkvEncoderOptions& options, bool autoRemove, bool toLibrary, bool toQueue, const QString& path);
  void UpdateMode();

  QCheckBox* m_autoRemove = nullptr;
  QCheckBox* m_addToLibrary = nullptr;
  QCheckBox* m_addToQueue = nullptr;
  QLineEdit* m_outputPath = nullptr;
  QPushButton* m_browse = nullptr;
  QComboBox* m_quality = nullptr;
  QComboBox* m_channel = nullptr;
  QButtonGroup m_modes;
  QComboBox* m_cbr = nullptr;
  QComboBox* m_vbrMin = nullptr;
  QComboBox* m_vbrMax = nullptr;
  QComboBox* m_vbrMethod = nullptr;
  QComboBox* m_vbrQuality = nullptr;
  QComboBox* m_preset = nullptr;
  QLabel* m_presetInfo = nullptr;
  QLabel* m_help = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_apply = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_defaults = nullptr;
};
