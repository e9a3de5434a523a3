// The picture list: every picture by index and name, drawn from its own SVG
// at the size and pixel ratio asked for.
#include "ui/pictures/Pictures_kv.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

// Checks the picture list against a table written out here, so a picture added, renamed or moved
// has to be changed in both places. The tests walk the table to look up names and indexes both
// ways, to read the SVG sources and to draw the pictures. Drawn pixmaps pass through Plain, which
// brings them to one pixel format, and are then compared directly or through the counts of
// CoveredPixels and DifferentPixels.
struct PictureRow {
  int Index;
  const char* Name;
};

// Names are compared exactly, including case and the ".png" that some of them carry although the
// pictures are SVG files.
const PictureRow kPictureTable[] = {
    {0, "Play"},           {1, "Next"},          {2, "Pause"},          {3, "Back"},
    {4, "Stop"},           {5, "RepeatOne"},     {6, "RepeatAll"},      {7, "SmartVol"},
    {8, "Compressor"},     {9, "CrossFader"},    {10, "Equalizer"},     {11, "MuteOff"},
    {12, "MuteOn"},        {13, "gear_run.png"}, {14, "gear.png"},      {15, "Settings"},
    {16, "Search.png"},    {17, "Edit.png"},     {18, "AddFiles"},      {19, "History"},
    {20, "document_add.png"}, {21, "Filter"},    {22, "Save"},          {23, "SaveNext"},
    {24, "SaveAll"},       {25, "Online"},       {26, "magic-wand"},    {27, "Replace"},
    {28, "BugMail"},       {29, "About"},        {30, "Exit"},          {31, "AlbumInfo"},
    {32, "Find"},          {33, "Library"},      {34, "Radio"},         {35, "CD"},
    {36, "Rec"},           {37, "Oszillograph"}, {38, "Folder"},        {39, "garbage"},
    {40, "Refresh"},       {41, "remotecontrol"},
};

QImage Plain(const QPixmap& pixmap) {
  QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Changes no pixels: a pixmap of 32 by 32 at ratio 2 stays 32 by 32 and merely counts as ratio 1
  // from here on.
  image.setDevicePixelRatio(1.0);
  return image;
}

int CoveredPixels(const QImage& image) {
  int covered = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) ++covered;
  return covered;
}

// Pixels whose colour or coverage differ noticeably.
int DifferentPixels(const QImage& a, const QImage& b) {
  // Walks the size of the first image, so the second must be at least as large. Callers scale the
  // smaller picture up first.
  int different = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      const int d = std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
                    std::abs(qAlpha(p) - qAlpha(q));
      // The limit applies to the sum over the four channels: 6 in each gives 24 and is ignored, 7
      // in each gives 28 and counts.
      if (d > 24) ++different;
    }
  return different;
}

TEST(Pictures, TheListHoldsEveryPictureByIndexAndName) {
  // The loop below only visits rows of the table, so a surplus picture in the list would go
  // unnoticed without this check.
  ASSERT_EQ(PictureCount(), int(std::size(kPictureTable)));
  for (const PictureRow& row : kPictureTable) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(PictureName(row.Index), QLatin1String(row.Name));
    EXPECT_EQ(PictureIndex(QLatin1String(row.Name)), row.Index);
  }
  // One step outside the range on either side gives an empty name.
  EXPECT_EQ(PictureName(-1), QString());
  EXPECT_EQ(PictureName(PictureCount()), QString());
  // The lookup minds the case: "Play" is index 0, "play" is not found.
  EXPECT_EQ(PictureIndex(QStringLiteral("play")), piNone);
  EXPECT_EQ(PictureIndex(QString()), piNone);
  EXPECT_TRUE(PictureIcon(piNone).isNull());
  EXPECT_TRUE(PicturePixmap(PictureCount(), 16, 1.0).isNull());
}

TEST(Pictures, EachIsOneOfOurSvgsOnASixteenUnitGrid) {
  // Collects the paths; two pictures sharing one file would leave the set smaller than the table.
  std::set<QString> files;
  for (const PictureRow& row : kPictureTable) {
    SCOPED_TRACE(row.Name);
    QFile file(PictureFile(row.Index));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << PictureFile(row.Index).toStdString();
    const QByteArray svg = file.readAll();
    EXPECT_TRUE(svg.startsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_TRUE(svg.contains("viewBox=\"0 0 16 16\""));
    // Drawn as shapes: no embedded bitmaps, no text in a font that may be missing.
    EXPECT_FALSE(svg.contains("<image"));
    EXPECT_FALSE(svg.contains("<text"));
    files.insert(PictureFile(row.Index));
  }
  EXPECT_EQ(files.size(), std::size(kPictureTable));
}

TEST(Pictures, EachDrawsAtSixteenPixelsAndIsRedrawnSharpAtPixelRatioTwo) {
  std::set<QByteArray> looks;
  int sharperThanBlownUp = 0;
  for (const PictureRow& row : kPictureTable) {
    SCOPED_TRACE(row.Name);
    const QPixmap normal = PicturePixmap(row.Index, 16, 1.0);
    ASSERT_FALSE(normal.isNull());
    EXPECT_EQ(normal.size(), QSize(16, 16));
    EXPECT_DOUBLE_EQ(normal.devicePixelRatio(), 1.0);
    const QImage small = Plain(normal);
    EXPECT_GE(CoveredPixels(small), 16);
    // Rows of 32-bit pixels have no padding, so these 1024 bytes are exactly the 16 by 16 pixels.
    // QByteArray copies them, so they stay valid after the image is gone.
    looks.insert(QByteArray(reinterpret_cast<const char*>(small.constBits()), int(small.sizeInBytes())));

    const QPixmap dense = PicturePixmap(row.Index, 16, 2.0);
    ASSERT_FALSE(dense.isNull());
    // The size asked for is in logical pixels: 16 at ratio 2 gives 32 device pixels.
    EXPECT_EQ(dense.size(), QSize(32, 32));
    EXPECT_DOUBLE_EQ(dense.devicePixelRatio(), 2.0);
    const QImage large = Plain(dense);
    // Drawn at 32 device pixels: the same as the picture asked for at 32
    // pixels, and not the 16-pixel picture blown up.
    EXPECT_EQ(large, Plain(PicturePixmap(row.Index, 32, 1.0)));
    EXPECT_GT(DifferentPixels(large, small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)), 0);
    // Only a picture of straight edges on whole pixels (pause) looks the
    // same doubled pixel by pixel.
    if (DifferentPixels(large, small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation)) > 0)
      ++sharperThanBlownUp;
  }
  // Leaves room for two pictures that look the same when doubled.
  EXPECT_GE(sharperThanBlownUp, PictureCount() - 2);
  // No two pictures look alike.
  EXPECT_EQ(looks.size(), std::size(kPictureTable));
}

TEST(Pictures, TheDisabledLookDiffersFromTheNormalOne) {
  const QIcon icon = PictureIcon(piPlay);
  // Both states are drawn at the same size and ratio, as the pixel comparison needs.
  const QImage normal = Plain(icon.pixmap(QSize(16, 16), 1.0, QIcon::Normal));
  const QImage disabled = Plain(icon.pixmap(QSize(16, 16), 1.0, QIcon::Disabled));
  // A blank picture would also differ from the normal one, so the disabled look must first show
  // something.
  EXPECT_GT(CoveredPixels(disabled), 0);
  EXPECT_GT(DifferentPixels(normal, disabled), 0);
}

}  // namespace
