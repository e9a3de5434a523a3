// A small mutagen script for tests that write tags with an independent
// tagger and read back what a file holds (run with /usr/bin/python3).
#pragma once

#include <QJsonObject>
#include <QString>

namespace kvtest {

// The script's path, written once per process:
//   dump FILE                the tag as JSON: version, stored frame ids, frames
//   write FILE VERSION JSON  a new tag (2.3 or 2.4) of the given frames
QString Id3ToolScript();

// A script for the tags of other formats (Vorbis comments, MP4 atoms, APEv2,
// ID3 in AIFF), written once per process:
//   set FILE JSON   sets the given keys (a list value sets several; "trkn" is
//                   [number, total]; "----:" keys are free-form texts)
//   dump FILE       {"tags": {key: [texts]}, "pictures": [{size, mime, type,
//                   width, height}], "md5": STREAMINFO MD5 of a FLAC file}
QString OtherTagsScript();

// The first ID3v2 frame of that id in the file, as the dump gives it (for a
// popularimeter, the one of that user when given); empty without one.
QJsonObject Id3Frame(const QString& path, const QString& id, const QString& email = QString());
// The file's title (TIT2) as mutagen reads it, or "<none>".
QString Id3Title(const QString& path);

}  // namespace kvtest
