// A small mutagen script for tests that write tags with an independent
// tagger and read back what a file holds (run with /usr/bin/python3).
#pragma once

#include <QString>

namespace kvtest {

// The script's path, written once per process:
//   dump FILE                the tag as JSON: version, stored frame ids, frames
//   write FILE VERSION JSON  a new tag (2.3 or 2.4) of the given frames
QString Id3ToolScript();

}  // namespace kvtest
