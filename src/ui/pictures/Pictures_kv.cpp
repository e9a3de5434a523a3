/*
 * Maps picture indexes to names, resource paths, icons and pixmaps through one constant table.
 * Lookups by index pass the same range check, and the drawing functions build on each other: the
 * pixmap comes from the icon, the icon from the resource path.
 */
#include "ui/pictures/Pictures_kv.h"

#include <array>

namespace {

struct TkvPictureEntry {
  const char* Name;
  const char* File;
};

// Rows stand in the order of TkvPicture, since the enum value is the row number: piGear is 14 and
// row 14 is "gear.png". Add or move both together. A missing row would still compile and leave
// null strings at the end.
constexpr std::array<TkvPictureEntry, piCount> kPictures = {{
    {"Play", "play"},
    {"Next", "next"},
    {"Pause", "pause"},
    {"Back", "back"},
    {"Stop", "stop"},
    {"RepeatOne", "repeat-one"},
    {"RepeatAll", "repeat-all"},
    {"SmartVol", "smart-volume"},
    {"Compressor", "compressor"},
    {"CrossFader", "cross-fader"},
    {"Equalizer", "equalizer"},
    {"MuteOff", "mute-off"},
    {"MuteOn", "mute-on"},
    {"gear_run.png", "gear-run"},
    {"gear.png", "gear"},
    {"Settings", "settings"},
    {"Search.png", "search"},
    {"Edit.png", "edit"},
    {"AddFiles", "add-files"},
    {"History", "history"},
    {"document_add.png", "document-add"},
    {"Filter", "filter"},
    {"Save", "save"},
    {"SaveNext", "save-next"},
    {"SaveAll", "save-all"},
    {"Online", "online"},
    {"magic-wand", "magic-wand"},
    {"Replace", "replace"},
    {"BugMail", "bug-mail"},
    {"About", "about"},
    {"Exit", "exit"},
    {"AlbumInfo", "album-info"},
    {"Find", "find"},
    {"Library", "library"},
    {"Radio", "radio"},
    {"CD", "cd"},
    {"Rec", "rec"},
    {"Oszillograph", "oscillograph"},
    {"Folder", "folder"},
    {"garbage", "garbage"},
    {"Refresh", "refresh"},
    {"remotecontrol", "remote-control"},
}};

// Also turns away piNone, which is -1.
bool InRange(int index) { return index >= 0 && index < piCount; }

}  // namespace

int PictureCount() { return piCount; }

QString PictureName(int index) { return InRange(index) ? QLatin1String(kPictures[size_t(index)].Name) : QString(); }

// The comparison is case-sensitive and includes any ".png" that is part of the name.
int PictureIndex(const QString& name) {
  for (int i = 0; i < piCount; ++i)
    if (name == QLatin1String(kPictures[size_t(i)].Name)) return i;
  return piNone;
}

QString PictureFile(int index) {
  if (!InRange(index)) return QString();
  return QStringLiteral(":/pictures/svg/%1.svg").arg(QLatin1String(kPictures[size_t(index)].File));
}

QIcon PictureIcon(int index) { return InRange(index) ? QIcon(PictureFile(index)) : QIcon(); }

// Out of range the icon is null, and so is the pixmap.
QPixmap PicturePixmap(int index, int size, qreal devicePixelRatio) {
  return PictureIcon(index).pixmap(QSize(size, size), devicePixelRatio);
}
