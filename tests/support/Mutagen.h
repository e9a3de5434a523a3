// A small mutagen script for tests that write tags with an independent
// tagger and read back what a file holds (run with /usr/bin/python3).
#pragma once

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

}  // namespace kvtest
