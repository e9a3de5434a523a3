// Where the tags subsystem plugs into the library: the library reads and
// normalises tags through these, the tags subsystem installs them at start-up
// (InstallTagHooks). Unset hooks do nothing.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

class TkvTrack;
class TkvTrackList;

struct TkvTagHooks {
  // Fills the track from its file; lockOwner is locked around every change.
  std::function<void(TkvTrackList* lockOwner, TkvTrack& track)> ReadTrackTags;
  // The picture of the file's tag, or a null image.
  std::function<QImage(const TkvTrack& track)> ReadTagPicture;
  // The word rules for artist, title, album and album artist; returns the
  // text unchanged when the user turned them off.
  std::function<QString(const QString& text)> ApplyWordRules;
  // True when the user lets the program write the tags of FLAC, Ogg, Opus
  // and M4A files; unset means no.
  std::function<bool()> WriteOtherFormats;
};

TkvTagHooks& TagHooks();
