// What the controls draw, read back from real grabs of a panel holding them:
// the colours of each state at known pixels.
#include <QProcess>

#include "ControlsTest.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

using kvtest::Pixel;

namespace {

const QColor kPanel(11, 22, 33);
const QColor kLight(240, 241, 242);
const QColor kDark(60, 61, 62);
// The first pass of an enabled caption is expected at half the text colour: 200 becomes 100, so
// (200, 0, 0) is drawn over (100, 0, 0).
const QColor kText(200, 0, 0);
const QColor kToggledText(0, 200, 0);

// A shown panel in a window of its own, with a palette whose colours are
// easy to tell apart.
struct PanelFixture {
  std::unique_ptr<QWidget> window = kvtest::MakeWindow();
  // Declared after window, so destroyed before it: the panel takes itself off the window's
  // children, and the window does not try to delete a member.
  TkvPanel panel{window.get()};

  PanelFixture() {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Button, kPanel);
    palette.setColor(QPalette::Light, kLight);
    palette.setColor(QPalette::Dark, kDark);
    palette.setColor(QPalette::ButtonText, kText);
    // Children without a palette of their own take these colours from the window, so this reaches
    // the panel and the controls later put on it.
    window->setPalette(palette);
    panel.setGeometry(0, 0, 300, 200);
  }
  void Show() {
    kvtest::ShowWindow(window.get());
    // Without this a control could start hovered, and the normal state would be read in its hot
    // colours.
    kvtest::CursorAway();
  }
  // The control's part of a grab of the whole panel.
  QImage Grab(const QWidget* control) {
    // Grabbing the panel rather than the control keeps what shows through unfilled parts. The
    // control must be a direct child of the panel, as its geometry is in the parent's coordinates,
    // and the pixel ratio must be 1, as copy() counts device pixels.
    return panel.grab().toImage().copy(control->geometry());
  }
};

// Webdings "<": the stop square, whose edges show the caption's two passes
// exactly.
void ShowStopSymbol(TkvTextSpeedButton& button) {
  QFont symbols(QStringLiteral("Webdings"));
  symbols.setPixelSize(18);
  button.setFont(symbols);
  button.SetCaption(QStringLiteral("<"));
}

// The bounding box of the pixels of exactly this colour.
QRect Extent(const QImage& image, const QColor& color) {
  // Starts empty, and uniting with an empty rectangle gives the other one, so the result is empty
  // if no pixel matches. Blended edge pixels do not count, so the box is exact only for shapes
  // with sharp edges.
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (Pixel(image, x, y) == color) box |= QRect(x, y, 1, 1);
  return box;
}

void ExpectRelief(const QImage& image, const QColor& first, const QColor& second) {
  // The caption is drawn twice: first colour, then the second one pixel
  // down and right over it.
  const QRect a = Extent(image, first);
  const QRect b = Extent(image, second);
  ASSERT_FALSE(a.isEmpty());
  ASSERT_FALSE(b.isEmpty());
  // The second square hides all of the first but its top row and left column. These still span its
  // full width and height, so both boxes come out the same size.
  EXPECT_EQ(b, a.translated(1, 1));
  EXPECT_EQ(Pixel(image, a.left(), a.top()), first);
  EXPECT_EQ(Pixel(image, b.right(), b.bottom()), second);
}

enum class Drive { Nothing, Hover, PressAndLeave, Press, Disable };

// Leaves a pressed button held, so that the caller can grab the pressed look; Release must follow
// once the picture is taken.
void DriveButton(TkvCustomButton* button, Drive drive) {
  const QPoint centre(button->width() / 2, button->height() / 2);
  switch (drive) {
    case Drive::Nothing:
      break;
    case Drive::Hover:
      kvtest::CursorTo(button, centre);
      break;
    case Drive::Press:
      kvtest::CursorTo(button, centre);
      QTest::mousePress(button, Qt::LeftButton, {}, centre);
      break;
    case Drive::PressAndLeave:
      kvtest::CursorTo(button, centre);
      QTest::mousePress(button, Qt::LeftButton, {}, centre);
      // The move comes after the press, so the button is still held when the cursor lies outside
      // it: pressed but no longer hot.
      QTest::mouseMove(button, QPoint(-20, -20));
      break;
    case Drive::Disable:
      button->setEnabled(false);
      break;
  }
}

// Ends the press left by DriveButton, so the next case does not begin with the mouse button down.
// The release falls outside the control, and for the other drives nothing happens.
void Release(TkvCustomButton* button, Drive drive) {
  if (drive == Drive::Press || drive == Drive::PressAndLeave)
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-20, -20));
}

}  // namespace

TEST(RenderingTest, TextButtonStates) {
  const QColor color(10, 20, 30), border(40, 50, 60), hot(70, 80, 90), hotBorder(100, 110, 120),
      down(130, 140, 150), downBorder(160, 170, 180);
  // The last two colours are those of the caption's two passes. Pressed with the cursor inside, a
  // toggled button shows its normal caption, not the toggled one. Held with the cursor outside, a
  // button looks merely hot.
  struct Case {
    const char* name;
    Drive drive;
    bool toggled;
    QColor fill, border, first, second;
  } cases[] = {
      {"normal", Drive::Nothing, false, color, border, QColor(100, 0, 0), kText},
      {"hot", Drive::Hover, false, hot, hotBorder, QColor(100, 0, 0), kText},
      {"pressed, not hot", Drive::PressAndLeave, false, hot, hotBorder, QColor(100, 0, 0), kText},
      {"hot and pressed", Drive::Press, false, down, downBorder, QColor(100, 0, 0), kText},
      {"toggled", Drive::Nothing, true, color, border, QColor(0, 100, 0), kToggledText},
      {"toggled, hot", Drive::Hover, true, hot, hotBorder, QColor(0, 100, 0), kToggledText},
      {"toggled, hot and pressed", Drive::Press, true, down, downBorder, QColor(100, 0, 0), kText},
      {"disabled", Drive::Disable, false, color, border, kDark, kLight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    TkvTextSpeedButton button(&f.panel);
    button.setGeometry(50, 50, 40, 30);
    button.SetColor(color);
    button.SetColorBorder(border);
    button.SetColorHot(hot);
    button.SetColorHotBorder(hotBorder);
    button.SetColorDown(down);
    button.SetColorDownBorder(downBorder);
    button.SetFontColorToggled(kToggledText);
    button.SetCanToggle(true);
    button.SetIsToggled(c.toggled);
    ShowStopSymbol(button);
    f.Show();
    DriveButton(&button, c.drive);
    // A press gives the button the focus; its ring is checked on its own.
    button.clearFocus();
    const QImage image = f.Grab(&button);
    // On a 40 x 30 button, (0, 0) and (39, 29) are the outermost corners; (1, 15) and (38, 1) lie
    // just inside a border one pixel wide.
    EXPECT_EQ(Pixel(image, 0, 0), c.border);
    EXPECT_EQ(Pixel(image, 39, 29), c.border);
    EXPECT_EQ(Pixel(image, 1, 15), c.fill);
    EXPECT_EQ(Pixel(image, 38, 1), c.fill);
    ExpectRelief(image, c.first, c.second);
    Release(&button, c.drive);
  }
}

TEST(RenderingTest, MarginsRoundBorderAndNoneColours) {
  PanelFixture f;
  TkvTextSpeedButton round(&f.panel);
  round.setGeometry(10, 10, 60, 30);
  round.SetRoundBorder(true);
  round.SetColor(NoneColor());
  round.SetColorBorder(QColor(0, 0, 255));
  TkvTextSpeedButton shifted(&f.panel);
  shifted.setGeometry(100, 10, 40, 30);
  shifted.SetColor(QColor(1, 2, 3));
  shifted.SetColorBorder(NoneColor());
  ShowStopSymbol(shifted);
  TkvTextSpeedButton centred(&f.panel);
  centred.setGeometry(150, 10, 40, 30);
  ShowStopSymbol(centred);
  shifted.SetLeftMargin(4);
  shifted.SetTopMargin(-2);
  f.Show();
  // The focus ring is drawn in the text colour and would widen the captions' boxes measured below,
  // so the focus goes to the window.
  f.window->setFocus();

  const QImage r = f.Grab(&round);
  EXPECT_EQ(Pixel(r, 30, 0), QColor(0, 0, 255));   // the straight edge
  EXPECT_EQ(Pixel(r, 0, 0), kPanel);               // the rounded corner
  EXPECT_EQ(Pixel(r, 30, 15), kPanel);             // no fill
  const QImage s = f.Grab(&shifted);
  EXPECT_EQ(Pixel(s, 0, 0), QColor(1, 2, 3));      // no border: filled to the edge
  const QRect moved = Extent(s, kText);
  const QRect plain = Extent(f.Grab(&centred), kText);
  ASSERT_FALSE(plain.isEmpty());
  EXPECT_EQ(moved, plain.translated(4, -2));
}

TEST(RenderingTest, FocusRingInsideTheBorder) {
  PanelFixture f;
  TkvTextSpeedButton button(&f.panel);
  // No caption is set, so pixels in the text colour can come only from the ring: on 40 x 30 it
  // should span 2 to 39 - 2 = 37 across and 2 to 29 - 2 = 27 down.
  button.setGeometry(50, 50, 40, 30);
  button.SetColor(QColor(10, 20, 30));
  f.Show();
  button.setFocus();
  ASSERT_TRUE(button.hasFocus());
  // A dotted ring two pixels in from the border, in the text colour.
  const QRect ring = Extent(f.Grab(&button), kText);
  EXPECT_EQ(ring.left(), 2);
  EXPECT_EQ(ring.top(), 2);
  EXPECT_EQ(ring.right(), 37);
  EXPECT_EQ(ring.bottom(), 27);
  button.clearFocus();
  EXPECT_TRUE(Extent(f.Grab(&button), kText).isEmpty());
}

TEST(RenderingTest, ThumbGripLines) {
  const QColor fill(0, 128, 255);
  struct Case {
    const char* name;
    QSize size;
    bool horizontal;
    QPoint probe;     // first grip line, at its middle
    QPoint step;      // from one line to the next
  } cases[] = {
      // d = round(10 / 2) - 2 = 3
      {"vertical lines", {10, 20}, false, {3, 10}, {1, 0}},
      // d = round(9 / 2) - 2 = 2: a half goes to the even number
      {"horizontal lines, odd height", {20, 9}, true, {10, 2}, {0, 1}},
      // d = round(11 / 2) - 2 = 4
      {"horizontal lines, height 11", {20, 11}, true, {10, 4}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    TkvThumbButton thumb(&f.panel);
    thumb.setGeometry(QRect(QPoint(20, 20), c.size));
    thumb.SetShowGrip(true);
    thumb.SetGripHorizontal(c.horizontal);
    f.Show();
    const QImage image = f.Grab(&thumb);
    // Two light and dark pairs with a fill pixel after each. For the 10 pixel width, with d = 3,
    // the six probes are x = 3 to 8, and x = 9 is the border.
    const QColor expected[] = {kLight, kDark, fill, kLight, kDark, fill};
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(Pixel(image, (c.probe + c.step * i).x(), (c.probe + c.step * i).y()), expected[i]) << i;
    EXPECT_EQ(Pixel(image, 0, 0), QColor(Qt::black));
    // Inset 3 pixels from both ends.
    const QPoint along = c.horizontal ? QPoint(1, 0) : QPoint(0, 1);
    const QPoint start = c.horizontal ? QPoint(3, c.probe.y()) : QPoint(c.probe.x(), 3);
    const int length = c.horizontal ? c.size.width() : c.size.height();
    EXPECT_EQ(Pixel(image, start.x(), start.y()), kLight);
    EXPECT_EQ(Pixel(image, (start - along).x(), (start - along).y()), fill);
    // The line covers length - 6 pixels, so its last is length - 7 beyond its first: for 20 it
    // runs from 3 to 16, leaving 17 to 19.
    const QPoint last = start + along * (length - 7);
    EXPECT_EQ(Pixel(image, last.x(), last.y()), kLight);
    EXPECT_EQ(Pixel(image, (last + along).x(), (last + along).y()), fill);
  }
}

TEST(RenderingTest, SliderStates) {
  const QColor silver(192, 192, 192), blue(0, 128, 255), red(255, 0, 0);
  // The disabled row holds what shows in the thumb's place: the slider's own black border and its
  // track, 192 * 0.9 = 172.8, rounded to 173.
  struct Case {
    const char* name;
    Drive drive;
    QColor thumbFill, thumbBorder, track;
  } cases[] = {
      {"normal", Drive::Nothing, blue, Qt::black, silver},
      {"thumb hot", Drive::Hover, blue, red, silver},
      {"thumb hot and pressed", Drive::Press, red, red, silver},
      // Disabled: no thumb, the track at 90 %.
      {"disabled", Drive::Disable, QColor(173, 173, 173), Qt::black, QColor(173, 173, 173)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    TkvSlider slider(&f.panel);
    slider.move(30, 30);
    f.Show();
    if (c.drive == Drive::Disable)
      slider.setEnabled(false);
    else
      DriveButton(slider.Thumb(), c.drive);
    const QImage image = f.Grab(&slider);
    EXPECT_EQ(image.size(), QSize(100, 10));
    EXPECT_EQ(Pixel(image, 0, 0), c.thumbBorder);
    EXPECT_EQ(Pixel(image, 1, 1), c.thumbFill);
    EXPECT_EQ(Pixel(image, 50, 5), c.track);
    EXPECT_EQ(Pixel(image, 50, 0), QColor(Qt::black));
    EXPECT_EQ(Pixel(image, 99, 9), QColor(Qt::black));
    // Grip lines only on a thumb that is drawn.
    EXPECT_EQ(Pixel(image, 3, 5), c.drive == Drive::Disable ? c.track : kLight);
    Release(slider.Thumb(), c.drive);
  }
}

TEST(RenderingTest, NoneColouredSliderShowsThePanel) {
  PanelFixture f;
  TkvSlider slider(&f.panel);
  slider.move(30, 30);
  slider.SetColor(NoneColor());
  slider.SetColorBorder(NoneColor());
  // Moves the thumb to the right end, where it covers x = 90 to 99, so that the left part is bare
  // track; x = 91 is the thumb's fill just inside its border.
  slider.SetPosition(50);
  f.Show();
  const QImage image = f.Grab(&slider);
  EXPECT_EQ(Pixel(image, 10, 5), kPanel);
  EXPECT_EQ(Pixel(image, 0, 0), kPanel);
  EXPECT_EQ(Pixel(image, 91, 1), QColor(0, 128, 255));
}

// At a device pixel ratio of 2 every logical pixel is two sharp device
// pixels: the grab runs in a process of its own with the screen scaled.
TEST(RenderingTest, CrispAtDevicePixelRatioTwo) {
  // Qt reads the scale factor when the application starts, so it can't be changed here. The test
  // starts its own program again with the factor set, filtered to this test; the child finds the
  // variable at 2, skips this branch and makes the checks.
  if (qEnvironmentVariable("QT_SCALE_FACTOR") != QLatin1String("2")) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=RenderingTest.CrispAtDevicePixelRatioTwo")});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    return;
  }
  PanelFixture f;
  TkvSlider slider(&f.panel);
  slider.move(30, 30);
  TkvTextSpeedButton button(&f.panel);
  button.setGeometry(150, 30, 40, 30);
  ShowStopSymbol(button);
  TkvTextSpeedButton round(&f.panel);
  round.setGeometry(30, 100, 60, 30);
  round.SetRoundBorder(true);
  round.SetColor(QColor(1, 2, 3));
  round.SetColorBorder(QColor(0, 0, 255));
  f.Show();
  button.clearFocus();
  round.clearFocus();
  // Stops here if the scaling did not take effect, since the coordinates below are in device
  // pixels, twice the logical ones.
  ASSERT_EQ(slider.devicePixelRatioF(), 2.0);
  const QImage whole = f.panel.grab().toImage();
  ASSERT_EQ(whole.devicePixelRatio(), 2.0);
  const QImage image = whole.copy(QRect(slider.geometry().topLeft() * 2, slider.size() * 2));
  ASSERT_EQ(image.size(), QSize(200, 20));
  const QColor blue(0, 128, 255), silver(192, 192, 192);
  for (int y : {0, 1}) EXPECT_EQ(Pixel(image, 100, y), QColor(Qt::black));
  EXPECT_EQ(Pixel(image, 100, 2), silver);
  for (int x : {0, 1}) EXPECT_EQ(Pixel(image, x, 10), QColor(Qt::black));
  EXPECT_EQ(Pixel(image, 2, 10), blue);
  // Grip lines two device pixels wide, nothing blended between them.
  const QColor row[] = {blue, blue, blue, blue, kLight, kLight, kDark, kDark, blue, blue, kLight, kLight,
                        kDark, kDark, blue, blue};
  // The row starts at x = 2, the first pixel inside the border. The first grip line, at logical 3,
  // falls on device pixels 6 and 7, hence row[4] and row[5].
  for (int x = 0; x < 16; ++x) EXPECT_EQ(Pixel(image, 2 + x, 10), row[x]) << x;
  // The caption's square: whole device pixels, edges two pixels thick.
  const QImage face = whole.copy(QRect(button.geometry().topLeft() * 2, button.size() * 2));
  const QRect dark = Extent(face, QColor(100, 0, 0));
  const QRect text = Extent(face, kText);
  ASSERT_FALSE(text.isEmpty());
  EXPECT_EQ(text, dark.translated(2, 2));
  EXPECT_EQ(text.width() % 2, 0);
  // The rounded border is one logical pixel: two device pixels.
  const QImage r = whole.copy(QRect(round.geometry().topLeft() * 2, round.size() * 2));
  // (60, y) is the middle of the top edge, 30 logical pixels along, and (x, 30) the middle of the
  // left one, clear of the rounded corners.
  for (int y : {0, 1}) EXPECT_EQ(Pixel(r, 60, y), QColor(0, 0, 255)) << y;
  EXPECT_EQ(Pixel(r, 60, 2), QColor(1, 2, 3));
  for (int x : {0, 1}) EXPECT_EQ(Pixel(r, x, 30), QColor(0, 0, 255)) << x;
  EXPECT_EQ(Pixel(r, 2, 30), QColor(1, 2, 3));
}
