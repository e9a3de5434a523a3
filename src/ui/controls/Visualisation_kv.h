// The small displays of what is playing: the level meter and the spectrum
// analyzer of the player panel and the desk band, and their common base that
// fades them in and out.
//
// A display holds no data source of its own: on every tick it asks its host
// for data (the NeedData hook), and the host passes the level word or the
// spectrum in. Time comes from a clock function, so that the timing rules can
// be driven step by step.
//
// Everything here runs on the main thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

class QPainter;

class TkvBaseVisualisation : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int FadeSpeed READ FadeSpeed WRITE SetFadeSpeed)
  Q_PROPERTY(TkvRefreshRate RefreshRate READ RefreshRate WRITE SetRefreshRate)
  Q_PROPERTY(double AlphaValue READ AlphaValue WRITE SetAlphaValue)

 public:
  enum TkvRefreshRate { rrFast, rrHigher, rrNormal, rrLower, rrSlow };
  Q_ENUM(TkvRefreshRate)
  enum TkvBackgroundKind { bkControlBackground, bkVisualisationBackground };
  Q_ENUM(TkvBackgroundKind)

  // The tick of the repaint timer, in ms.
  static constexpr int TickInterval = 15;

  using Clock = std::function<qint64()>;
  using NotifyHook = std::function<void(TkvBaseVisualisation* sender)>;
  using BackgroundHook =
      std::function<void(TkvBaseVisualisation* sender, QPainter& painter, TkvBackgroundKind kind)>;

  explicit TkvBaseVisualisation(QWidget* parent = nullptr);
  ~TkvBaseVisualisation() override;

  // ms for a fade from 0 to 255; kept as its absolute value.
  int FadeSpeed() const { return m_fadeSpeed; }
  void SetFadeSpeed(int ms);
  // Kept and saved; the displays tick every TickInterval ms whatever it says.
  TkvRefreshRate RefreshRate() const { return m_refreshRate; }
  void SetRefreshRate(TkvRefreshRate rate) { m_refreshRate = rate; }
  // 0 shows only the control background, 255 only the display.
  double AlphaValue() const { return m_alpha; }
  void SetAlphaValue(double value);

  bool Fading() const { return m_fading; }
  int FadeTarget() const { return m_fadeTarget; }
  // Fades towards 255, 0 or any alpha; nothing happens when the alpha is
  // there already. A fade speed of 0 jumps to the target at once.
  void FadeIn() { FadeTo(255); }
  void FadeOut() { FadeTo(0); }
  void FadeTo(int target);

  // Host hooks: NeedData on every tick, before the repaint; DrawBackground
  // paints one of the two backgrounds (the control colour is there already);
  // BeforeFade when a fade starts, AfterFade when it reaches its target.
  void SetOnNeedData(NotifyHook hook) { m_onNeedData = std::move(hook); }
  void SetOnDrawBackground(BackgroundHook hook) { m_onDrawBackground = std::move(hook); }
  void SetOnBeforeFade(NotifyHook hook) { m_onBeforeFade = std::move(hook); }
  void SetOnAfterFade(NotifyHook hook) { m_onAfterFade = std::move(hook); }

  // The time source in ms; a monotonic clock unless replaced (tests).
  void SetClock(Clock clock);
  qint64 Now() const;

  bool TimerActive() const { return m_timer.isActive(); }
  // One tick of the repaint timer: asks for data and repaints.
  void Tick();
  // The face as it is drawn now (advancing the fade like a paint).
  QImage Render();

  QSize sizeHint() const override { return QSize(94, 20); }

 protected:
  virtual void DoAfterFade();
  virtual void DoBeforeFade();
  virtual void DoDrawBackground(QPainter& painter, TkvBackgroundKind kind);
  virtual void DoNeedData();
  virtual void StartFade(int target);
  virtual void EndFade();
  virtual void UpdateTimer();
  // Draws the display itself over the visualisation background.
  virtual void Draw(QPainter& painter, QImage& image) = 0;

  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void AdvanceFade();
  void Compose(QImage& image);

  int m_fadeSpeed = 1000;
  TkvRefreshRate m_refreshRate = rrNormal;
  double m_alpha = 255.0;
  bool m_fading = false;
  int m_fadeTarget = 255;
  int m_fadeDirection = 0;  // +1 in, -1 out
  qint64 m_lastFadeStep = 0;
  QTimer m_timer;
  Clock m_clock;
  NotifyHook m_onNeedData;
  BackgroundHook m_onDrawBackground;
  NotifyHook m_onBeforeFade;
  NotifyHook m_onAfterFade;
};

class TkvBasePeakLevelVisualisation : public TkvBaseVisualisation {
  Q_OBJECT
  Q_PROPERTY(bool PeakHold READ PeakHold WRITE SetPeakHold)
  Q_PROPERTY(TkvPeakHoldTime PeakHoldTime READ PeakHoldTime WRITE SetPeakHoldTime)
  Q_PROPERTY(TkvPeakFallOff PeakFallOff READ PeakFallOff WRITE SetPeakFallOff)
  Q_PROPERTY(TkvLevelFallOff LevelFallOff READ LevelFallOff WRITE SetLevelFallOff)

 public:
  // The same values, in the same order, as the player's display settings.
  enum TkvPeakHoldTime { phShort, phShorter, phNormal, phLonger, phLong };
  Q_ENUM(TkvPeakHoldTime)
  enum TkvPeakFallOff { pfoFast, pfoFaster, pfoNormal, pfoSlower, pfoSlow };
  Q_ENUM(TkvPeakFallOff)
  enum TkvLevelFallOff { lfoFast, lfoFaster, lfoNormal, lfoSlower, lfoSlow };
  Q_ENUM(TkvLevelFallOff)

  explicit TkvBasePeakLevelVisualisation(QWidget* parent = nullptr);

  bool PeakHold() const { return m_peakHold; }
  void SetPeakHold(bool on);
  TkvPeakHoldTime PeakHoldTime() const { return m_peakHoldTime; }
  void SetPeakHoldTime(TkvPeakHoldTime value) { m_peakHoldTime = value; }
  TkvPeakFallOff PeakFallOff() const { return m_peakFallOff; }
  void SetPeakFallOff(TkvPeakFallOff value) { m_peakFallOff = value; }
  TkvLevelFallOff LevelFallOff() const { return m_levelFallOff; }
  void SetLevelFallOff(TkvLevelFallOff value) { m_levelFallOff = value; }

 protected:
  virtual void ClearPeaks() = 0;
  virtual void ClearLevels() = 0;
  void changeEvent(QEvent* event) override;

 private:
  bool m_peakHold = true;
  TkvPeakHoldTime m_peakHoldTime = phNormal;
  TkvPeakFallOff m_peakFallOff = pfoNormal;
  TkvLevelFallOff m_levelFallOff = lfoNormal;
};

// The level meter: a row of segments for the left channel above one for the
// right.
class TkvVUMeter : public TkvBasePeakLevelVisualisation {
  Q_OBJECT

 public:
  explicit TkvVUMeter(QWidget* parent = nullptr);

  // The level word: low word left, high word right, each 0..32768.
  void SetLevel(quint32 level);

  // The segments of one row: indices 1 .. SegmentCount() + 1 are drawn.
  int SegmentCount() const { return (width() - 2) / 3; }
  int Lit(int channel) const { return m_rows[channel].lit; }
  int Peak(int channel) const { return m_rows[channel].peak; }

  // Colours of a segment: green, yellow, red by position, bright when lit.
  QColor SegmentColor(int segment, bool bright) const;

 protected:
  void ClearPeaks() override;
  void ClearLevels() override;
  void Draw(QPainter& painter, QImage& image) override;

 private:
  struct Row {
    int lit = 0;
    qint64 lastFall = 0;
    int peak = 0;
    qint64 peakSet = 0;
    qint64 lastPeakFall = 0;
  };
  void Update(Row& row, int value, qint64 now);
  std::array<Row, 2> m_rows;
};

// The spectrum analyzer: 87 bands of the 255 magnitudes as bars of up to 13
// pixels over a raster.
class TkvAnalyzer : public TkvBasePeakLevelVisualisation {
  Q_OBJECT
  Q_PROPERTY(bool BigMode READ BigMode WRITE SetBigMode)
  Q_PROPERTY(bool ShowBars READ ShowBars WRITE SetShowBars)
  Q_PROPERTY(bool ShowRaster READ ShowRaster WRITE SetShowRaster)
  Q_PROPERTY(TkvBarColor BarColor READ BarColor WRITE SetBarColor)
  Q_PROPERTY(TkvBarWidth BarWidth READ BarWidth WRITE SetBarWidth)
  Q_PROPERTY(TkvBarSpace BarSpace READ BarSpace WRITE SetBarSpace)
  Q_PROPERTY(TkvSpectrumMode SpectrumMode READ SpectrumMode WRITE SetSpectrumMode)

 public:
  // The same values, in the same order, as the player's display settings.
  enum TkvBarColor { bcDefault, bcBlueish, bcReddish, bcGreenish, bcBlue, bcRed, bcGreen };
  Q_ENUM(TkvBarColor)
  enum TkvBarWidth { bwOne, bwTwo, bwThree };
  Q_ENUM(TkvBarWidth)
  enum TkvBarSpace { bspNone, bspOne };
  Q_ENUM(TkvBarSpace)
  enum TkvSpectrumMode { smDefault, smFire, smCeiling, smKitt, smDynaColor };
  Q_ENUM(TkvSpectrumMode)

  static constexpr int SpectrumSize = 255;
  static constexpr int BandCount = 87;
  static constexpr int MaxBar = 13;

  explicit TkvAnalyzer(QWidget* parent = nullptr);

  // The 255 magnitudes of the spectrum snapshot; the sample rate is taken
  // along for hosts that pass it and does not change the drawing.
  void SetSpectrum(const float* values, int sampleRate = 44100);

  bool BigMode() const { return m_bigMode; }
  void SetBigMode(bool on) { m_bigMode = on; }
  bool ShowBars() const { return m_showBars; }
  void SetShowBars(bool on);
  bool ShowRaster() const { return m_showRaster; }
  void SetShowRaster(bool on);
  TkvBarColor BarColor() const { return m_barColor; }
  void SetBarColor(TkvBarColor color);
  TkvBarWidth BarWidth() const { return m_barWidth; }
  void SetBarWidth(TkvBarWidth width);
  TkvBarSpace BarSpace() const { return m_barSpace; }
  void SetBarSpace(TkvBarSpace space);
  TkvSpectrumMode SpectrumMode() const { return m_spectrumMode; }
  void SetSpectrumMode(TkvSpectrumMode mode);
  int SampleRate() const { return m_sampleRate; }

  int Bar(int band) const { return m_bands[band].bar; }
  int PeakOf(int band) const { return m_bands[band].peak; }
  // The names of the pictures in use.
  QString RasterName() const { return m_rasterName; }
  QString BarName() const { return m_barName; }

 protected:
  void ClearPeaks() override;
  void ClearLevels() override;
  void Draw(QPainter& painter, QImage& image) override;

 private:
  struct Band {
    int bar = 0;
    qint64 lastFall = 0;
    int peak = 0;
    qint64 lastPeakFall = 0;
    qint64 peakSet = 0;
  };
  void LoadPictures();
  QColor DynaColor(int h) const;

  std::array<Band, SpectrumSize> m_bands{};
  QImage m_raster;
  QImage m_bar;
  QString m_rasterName;
  QString m_barName;
  int m_sampleRate = 44100;
  bool m_bigMode = false;
  bool m_showBars = true;
  bool m_showRaster = true;
  TkvBarColor m_barColor = bcDefault;
  TkvBarWidth m_barWidth = bwTwo;
  TkvBarSpace m_barSpace = bspOne;
  TkvSpectrumMode m_spectrumMode = smDefault;
};

// The displays' pictures, drawn by the program: "SPECTRUMRASTER" and
// "CEILING_RASTER" (94 x 20) and the 5 x 13 bars ("BAR_DEFAULT" ...). A null
// image for an unknown name.
QImage VisualisationPicture(const QString& name);
