/*
 * Tests how drags, track clicks, keys and direct setting turn into a slider's position, and which
 * Change signals follow. The fixture shows a slider 100 x 10 with a 10 x 10 thumb, which leaves 90
 * pixels of travel; the expected pixels and positions follow from that. Where a start position is
 * set and reports are counted, the spy is attached afterwards, since setting may report too. The
 * tracking flag is true while the thumb is dragged and false for the end of a drag, a click, a key
 * or a direct set.
 */
#include <QSignalSpy>

#include "ControlsTest.h"
#include "ui/controls/kvBarControls.h"

using kvtest::MakeWindow;
using kvtest::ShowWindow;

namespace {

struct Report {
  int position;
  bool tracking;
};

std::vector<Report> Reports(const QSignalSpy& spy) {
  std::vector<Report> out;
  // The position is the signal's second argument and the tracking flag its third; the first is not
  // needed here.
  for (const QList<QVariant>& args : spy) out.push_back({args.at(1).toInt(), args.at(2).toBool()});
  return out;
}

// A shown 100 x 10 slider (10 x 100 when vertical) in a window of its own.
struct SliderFixture {
  std::unique_ptr<QWidget> window = MakeWindow();
  TkvSlider control{window.get()};
  TkvSlider* slider = &control;

  SliderFixture(int min, int max, TkvSlider::TkvSliderOrientation orientation = TkvSlider::slHorizontal) {
    slider->move(20, 20);
    slider->SetMin(min);
    slider->SetMax(max);
    slider->SetOrientation(orientation);
    ShowWindow(window.get());
    kvtest::CursorAway();
  }

  // Presses the thumb at its centre, drags it with the button held to the
  // slider point target, and releases there.
  void Drag(QPoint target) {
    TkvThumbButton* thumb = slider->Thumb();
    QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(thumb->width() / 2, thumb->height() / 2));
    QTest::mouseMove(thumb, thumb->mapFrom(slider, target));
    // The move has shifted the thumb, so the same slider point must be mapped again. With target x
    // = 300 and the thumb at 45, it is 255; with the thumb at 90, it is 210.
    QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->mapFrom(slider, target));
  }
};

}  // namespace

TEST(SliderTest, DraggedToTheEndsReportsTheBounds) {
  // Left and bottom stand for Min, right and top for Max, even when Min is the larger: with 12 to
  // -12 the far left gives 12. The targets lie outside the slider, so the thumb must stop at its
  // ends.
  struct Case {
    const char* name;
    int min, max;
    TkvSlider::TkvSliderOrientation orientation;
    QPoint target;
    int expected;
  } cases[] = {
      {"horizontal far left", -12, 12, TkvSlider::slHorizontal, {-60, 5}, -12},
      {"horizontal far right", -12, 12, TkvSlider::slHorizontal, {300, 5}, 12},
      {"vertical top", -12, 12, TkvSlider::slVertical, {5, -60}, 12},
      {"vertical bottom", -12, 12, TkvSlider::slVertical, {5, 300}, -12},
      {"inverted far left", 12, -12, TkvSlider::slHorizontal, {-60, 5}, 12},
      {"inverted far right", 12, -12, TkvSlider::slHorizontal, {300, 5}, -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliderFixture f(c.min, c.max, c.orientation);
    QSignalSpy spy(f.slider, &TkvSlider::Change);
    f.Drag(c.target);
    EXPECT_EQ(f.slider->Position(), c.expected);
    const auto reports = Reports(spy);
    ASSERT_GE(reports.size(), 2u);
    // Tracked while held, then the end of the drag once more, not tracking.
    EXPECT_EQ(reports.front().position, c.expected);
    EXPECT_TRUE(reports.front().tracking);
    EXPECT_EQ(reports.back().position, c.expected);
    EXPECT_FALSE(reports.back().tracking);
    EXPECT_EQ(f.slider->LastReported(), c.expected);
  }
}

TEST(SliderTest, DragKeepsTheGrabbedPointUnderTheCursorAndReportsOnlyChanges) {
  SliderFixture f(0, 5);
  TkvThumbButton* thumb = f.slider->Thumb();
  QSignalSpy spy(f.slider, &TkvSlider::Change);
  const QPoint grab(3, 5);
  QTest::mousePress(thumb, Qt::LeftButton, {}, grab);
  // 90 pixels over 5 steps make 18 a step, so snapping strays by up to 9, and the bound of 10
  // leaves one spare. At x = 95 the thumb would want 92 but stops at 90, 2 short of the cursor.
  for (int x = 4; x <= 95; ++x) {
    QTest::mouseMove(thumb, thumb->mapFrom(f.slider, QPoint(x, 5)));
    // The thumb snaps to the position's pixel, within half a step of the cursor.
    EXPECT_LE(std::abs(thumb->x() + grab.x() - x), 10) << x;
  }
  QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->mapFrom(f.slider, QPoint(95, 5)));
  const auto reports = Reports(spy);
  ASSERT_EQ(reports.size(), 6u);  // 1 to 5 while tracking, then the end
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reports[size_t(i)].position, i + 1);
    EXPECT_TRUE(reports[size_t(i)].tracking);
  }
  EXPECT_EQ(reports.back().position, 5);
  EXPECT_FALSE(reports.back().tracking);
}

TEST(SliderTest, SettingThePositionClampsAndReports) {
  // A report depends on the value asked for, compared before clamping: 70 on a position of 50
  // still reports 50, though nothing moves, while 10 on 10 reports nothing.
  struct Case {
    const char* name;
    int min, max, start, set, expected;
    int reports;
  } cases[] = {
      {"above the range", 0, 50, 10, 60, 50, 1},
      {"below the range", 0, 50, 10, -5, 0, 1},
      {"inside", 0, 50, 10, 20, 20, 1},
      {"the current value", 0, 50, 10, 10, 10, 0},
      {"inverted, above", 10, 0, 5, 20, 10, 1},
      {"inverted, below", 10, 0, 5, -5, 0, 1},
      {"inverted, inside", 10, 0, 5, 7, 7, 1},
      {"at the bound, beyond it", 0, 50, 50, 70, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliderFixture f(c.min, c.max);
    f.slider->SetPosition(c.start);
    QSignalSpy spy(f.slider, &TkvSlider::Change);
    f.slider->SetPosition(c.set);
    EXPECT_EQ(f.slider->Position(), c.expected);
    ASSERT_EQ(spy.size(), c.reports);
    if (c.reports) {
      EXPECT_EQ(Reports(spy)[0].position, c.expected);
      EXPECT_FALSE(Reports(spy)[0].tracking);
    }
  }
}

TEST(SliderTest, ChangingTheRangeKeepsThePositionInside) {
  // A position outside the new range moves to the nearer end, and one inside stays. In an inverted
  // range Min is the upper limit: lowering it from 50 to 30 takes 40 down to 30.
  struct Case {
    const char* name;
    int min, max, position;
    bool setMin;
    int value, expected;
  } cases[] = {
      {"min raised above the position", 0, 50, 10, true, 20, 20},
      {"min lowered", 0, 50, 10, true, -20, 10},
      {"max lowered below the position", 0, 50, 40, false, 30, 30},
      {"inverted: min lowered below the position", 50, 0, 40, true, 30, 30},
      {"inverted: max raised above the position", 50, 0, 10, false, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliderFixture f(c.min, c.max);
    f.slider->SetPosition(c.position);
    if (c.setMin)
      f.slider->SetMin(c.value);
    else
      f.slider->SetMax(c.value);
    EXPECT_EQ(f.slider->Position(), c.expected);
  }
}

TEST(SliderTest, ThumbPlaceRoundsHalvesToEven) {
  // Travel 90 over 0..4: 22.5 pixels a step.
  struct Case {
    int position, offset;
  } cases[] = {{0, 0}, {1, 22}, {2, 45}, {3, 68}, {4, 90}};
  // 22.5 becomes 22 and 67.5 becomes 68; rounding halves up would give 23 for position 1.
  SliderFixture f(0, 4);
  for (const Case& c : cases) {
    f.slider->SetPosition(c.position);
    EXPECT_EQ(f.slider->ThumbOffset(), c.offset) << c.position;
    EXPECT_EQ(f.slider->Thumb()->x(), c.offset) << c.position;
  }
  // Vertical: the offset runs from the top, where Max sits.
  SliderFixture v(0, 4, TkvSlider::slVertical);
  v.slider->SetPosition(1);
  EXPECT_EQ(v.slider->ThumbOffset(), 90 - 22);
  EXPECT_EQ(v.slider->Thumb()->y(), 90 - 22);
}

TEST(SliderTest, OrientationSwapsTheSizeExceptWhileLoading) {
  SliderFixture f(0, 50);
  EXPECT_EQ(f.slider->size(), QSize(100, 10));
  f.slider->SetOrientation(TkvSlider::slVertical);
  EXPECT_EQ(f.slider->size(), QSize(10, 100));
  EXPECT_TRUE(f.slider->Thumb()->GripHorizontal());
  EXPECT_EQ(f.slider->Thumb()->size(), QSize(10, 10));
  f.slider->SetOrientation(TkvSlider::slHorizontal);
  EXPECT_EQ(f.slider->size(), QSize(100, 10));

  // While loading, the orientation is stored but neither the size nor the position changes, and
  // EndLoad does not make up for it: the slider ends vertical but still 100 x 10.
  f.slider->BeginLoad();
  f.slider->SetOrientation(TkvSlider::slVertical);
  f.slider->SetPosition(30);  // not taken while loading
  f.slider->EndLoad();
  EXPECT_EQ(f.slider->size(), QSize(100, 10));
  EXPECT_EQ(f.slider->Orientation(), TkvSlider::slVertical);
  EXPECT_EQ(f.slider->Position(), 0);
}

TEST(SliderTest, ClickOnTheTrackCentresTheThumb) {
  SliderFixture f(0, 90);
  QSignalSpy spy(f.slider, &TkvSlider::Change);
  QSignalSpy down(f.slider, &TkvSlider::MouseDown);
  QTest::mouseClick(f.slider, Qt::LeftButton, {}, QPoint(50, 5));
  // Range and travel are both 90, so a pixel is a step. The thumb's centre goes to 50 and its left
  // edge to 50 - 5 = 45.
  EXPECT_EQ(f.slider->Position(), 45);
  // QRect::center() of 45 to 54 rounds down to 49, hence the + 1.
  EXPECT_EQ(f.slider->Thumb()->geometry().center().x() + 1, 50);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_FALSE(Reports(spy)[0].tracking);
  EXPECT_EQ(down.size(), 1);

  // Vertical: a click near the top goes towards Max.
  SliderFixture v(0, 90, TkvSlider::slVertical);
  QTest::mouseClick(v.slider, Qt::LeftButton, {}, QPoint(5, 20));
  // The thumb's top goes to 20 - 5 = 15, and the position counts from the bottom.
  EXPECT_EQ(v.slider->Position(), 90 - 15);
}

TEST(SliderTest, WithoutTravelOrRangeTheThumbStaysAtTheStart) {
  // Min equal to Max gives no step size, so a click far along the track must leave both thumb and
  // position alone.
  SliderFixture equal(7, 7);
  EXPECT_EQ(equal.slider->ThumbOffset(), 0);
  QTest::mouseClick(equal.slider, Qt::LeftButton, {}, QPoint(80, 5));
  EXPECT_EQ(equal.slider->Position(), 7);

  SliderFixture f(0, 50);
  f.slider->resize(10, 10);  // as long as its thumb
  // Travel is now 10 - 10 = 0: a position can still be set, but no place on the track stands for
  // another one, so mouse input must not change it.
  f.slider->SetPosition(20);
  QSignalSpy spy(f.slider, &TkvSlider::Change);
  QTest::mouseClick(f.slider, Qt::LeftButton, {}, QPoint(9, 5));
  f.Drag(QPoint(60, 5));
  EXPECT_EQ(f.slider->Position(), 20);
  // Only the end of the press on the thumb is reported, unchanged.
  for (const Report& r : Reports(spy)) EXPECT_EQ(r.position, 20);
}

TEST(SliderTest, ReadOnlyIgnoresTrackClicksDragsAndKeys) {
  SliderFixture f(0, 50);
  f.slider->SetPosition(10);
  f.slider->SetReadOnly(true);
  QSignalSpy down(f.slider, &TkvSlider::MouseDown);
  // The click, the drag and the End key would each move a writable slider towards 50, so the
  // unchanged 10 shows that they were refused.
  QTest::mouseClick(f.slider, Qt::LeftButton, {}, QPoint(80, 5));
  f.Drag(QPoint(90, 5));
  f.slider->setFocus();
  QTest::keyClick(f.slider, Qt::Key_End);
  EXPECT_EQ(f.slider->Position(), 10);
  EXPECT_EQ(down.size(), 0);
}

TEST(SliderTest, KeysMoveAFocusedSlider) {
  // Arrows move by 1 and page keys by 5. Right, up and page up go towards Max and End to Max
  // itself, so in the range 50 to 0 right takes 20 to 19.
  struct Case {
    const char* name;
    int min, max;
    TkvSlider::TkvSliderOrientation orientation;
    Qt::Key key;
    int expected;
  } cases[] = {
      {"right", 0, 50, TkvSlider::slHorizontal, Qt::Key_Right, 21},
      {"left", 0, 50, TkvSlider::slHorizontal, Qt::Key_Left, 19},
      {"up on a vertical slider", 0, 50, TkvSlider::slVertical, Qt::Key_Up, 21},
      {"down on a vertical slider", 0, 50, TkvSlider::slVertical, Qt::Key_Down, 19},
      {"page up", 0, 50, TkvSlider::slHorizontal, Qt::Key_PageUp, 25},
      {"page down", 0, 50, TkvSlider::slHorizontal, Qt::Key_PageDown, 15},
      {"home", 0, 50, TkvSlider::slHorizontal, Qt::Key_Home, 0},
      {"end", 0, 50, TkvSlider::slHorizontal, Qt::Key_End, 50},
      {"right, inverted range", 50, 0, TkvSlider::slHorizontal, Qt::Key_Right, 19},
      {"end, inverted range", 50, 0, TkvSlider::slHorizontal, Qt::Key_End, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliderFixture f(c.min, c.max, c.orientation);
    f.slider->SetPosition(20);
    f.slider->setFocus();
    ASSERT_TRUE(f.slider->hasFocus());
    QSignalSpy spy(f.slider, &TkvSlider::Change);
    QTest::keyClick(f.slider, c.key);
    EXPECT_EQ(f.slider->Position(), c.expected);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_FALSE(Reports(spy)[0].tracking);
  }
}
