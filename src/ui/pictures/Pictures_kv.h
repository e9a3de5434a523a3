// The program's picture list: named pictures in a fixed order, to which the
// commands and the bars refer by index. Each is a small SVG of our own in the
// program's resources, drawn at whatever size and pixel ratio it is asked
// for, so menus and tool bars stay sharp on high-density screens.
//
// The pictures are always ours, never the desktop theme's: most of them
// (repeat one, smart volume, cross-fader, compressor, save next...) have no
// freedesktop name, and a list half from the theme and half ours would not
// look like one set. The SVG icon engine of Qt Svg draws them at run time.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// Indexes of the picture list.
enum TkvPicture : int {
  piPlay,
  piNext,
  piPause,
  piBack,
  piStop,
  piRepeatOne,
  piRepeatAll,
  piSmartVol,
  piCompressor,
  piCrossFader,
  piEqualizer,
  piMuteOff,
  piMuteOn,
  piGearRun,
  piGear,
  piSettings,
  piSearch,
  piEdit,
  piAddFiles,
  piHistory,
  piDocumentAdd,
  piFilter,
  piSave,
  piSaveNext,
  piSaveAll,
  piOnline,
  piMagicWand,
  piReplace,
  piBugMail,
  piAbout,
  piExit,
  piAlbumInfo,
  piFind,
  piLibrary,
  piRadio,
  piCD,
  piRec,
  piOszillograph,
  piFolder,
  piGarbage,
  piRefresh,
  piRemoteControl,
  piCount,
  // A command without a picture.
  piNone = -1,
};

int PictureCount();
// The picture's name in the list ("Play", "gear.png"...), or empty out of range.
QString PictureName(int index);
// The index of the picture of that name (exact), or piNone.
int PictureIndex(const QString& name);
// The resource the picture is drawn from, or empty out of range.
QString PictureFile(int index);
// The picture as an icon (null out of range).
QIcon PictureIcon(int index);
// The picture drawn size x size logical pixels at the pixel ratio: a pixmap of
// size * dpr device pixels rendered at that size, not scaled up.
QPixmap PicturePixmap(int index, int size, qreal devicePixelRatio);
