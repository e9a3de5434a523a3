// The flat slider of the player and sound panels: a coloured track with a
// thumb button that is dragged along it.
//
// Position runs from Min to Max; Min may be greater than Max. A horizontal
// slider has Min at the left, a vertical one has Max at the top. Every change
// is reported through Change(sender, position, isTracking): while the thumb
// is dragged only real changes are reported, with isTracking true; any other
// change (code, a click on the track, the end of a drag, the keyboard) is
// always reported, with isTracking false.
//
// Left open by the design and decided here: with Min equal to Max the thumb
// sits at the start of the track; when the track is no longer than the thumb
// (no travel), drags and clicks do nothing; the thumb of a ReadOnly slider can
// be pressed but not moved, and the keyboard does not move it either.
//
// Everything here runs on the main thread.
#pragma once

#include <QColor>
#include <QWidget>

#include "ui/controls/Canvas_kv.h"
#include "ui/controls/kvButtons.h"

class TkvSlider : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int Min READ Min WRITE SetMin)
  Q_PROPERTY(int Max READ Max WRITE SetMax)
  Q_PROPERTY(int Position READ Position WRITE SetPosition)
  Q_PROPERTY(TkvSliderOrientation Orientation READ Orientation WRITE SetOrientation)
  Q_PROPERTY(int ThumbSize READ ThumbSize WRITE SetThumbSize)
  Q_PROPERTY(QColor Color READ Color WRITE SetColor)
  Q_PROPERTY(QColor ColorBorder READ ColorBorder WRITE SetColorBorder)
  Q_PROPERTY(bool ReadOnly READ ReadOnly WRITE SetReadOnly)

 public:
  enum TkvSliderOrientation { slHorizontal, slVertical };
  Q_ENUM(TkvSliderOrientation)

  explicit TkvSlider(QWidget* parent = nullptr);

  int Min() const { return m_min; }
  void SetMin(int value);
  int Max() const { return m_max; }
  void SetMax(int value);
  int Position() const { return m_position; }
  // Clamped into the range and reported, unless it is the current value or
  // the slider is being loaded.
  void SetPosition(int value);
  TkvSliderOrientation Orientation() const { return m_orientation; }
  // Swaps width and height, except while loading.
  void SetOrientation(TkvSliderOrientation orientation);
  int ThumbSize() const { return m_thumbSize; }
  void SetThumbSize(int size);
  QColor Color() const { return m_color; }
  void SetColor(const QColor& color);
  QColor ColorBorder() const { return m_colorBorder; }
  void SetColorBorder(const QColor& color);
  bool ReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool on) { m_readOnly = on; }

  // While a form sets the stored values, positions are not taken and the
  // orientation does not swap the size.
  void BeginLoad() { m_loading = true; }
  void EndLoad();
  bool Loading() const { return m_loading; }

  TkvThumbButton* Thumb() { return &m_thumb; }
  int ThumbOffset() const { return m_thumbOffset; }
  int LastReported() const { return m_lastReported; }
  // The track length the thumb moves over.
  int Travel() const;

 signals:
  void Change(TkvSlider* sender, int position, bool isTracking);
  // OnMouseDown on the track (never for a ReadOnly slider).
  void MouseDown(QMouseEvent* event);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool Horizontal() const { return m_orientation == slHorizontal; }
  void UpdateThumbBounds();
  void PlaceThumb();
  void MoveThumbTo(int offset);
  void Report();
  void MoveThumbWidget();

  int m_min = 0;
  int m_max = 50;
  int m_position = 0;
  TkvSliderOrientation m_orientation = slHorizontal;
  int m_thumbSize = 10;
  QColor m_color{192, 192, 192};
  QColor m_colorBorder{Qt::black};
  bool m_readOnly = false;
  bool m_loading = false;
  int m_thumbOffset = 0;
  int m_lastReported = 0;
  // A child widget that draws nothing itself: the slider paints it, so that
  // its state changes repaint the slider below it.
  TkvThumbButton m_thumb{this};
  TkvCanvas m_canvas;
};
