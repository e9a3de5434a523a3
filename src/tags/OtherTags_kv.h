// Tags of files that carry no ID3v2 tag, through TagLib: read for every
// format TagLib knows, written for FLAC, Ogg (Vorbis, Opus, FLAC) and M4A.
// A write changes a copy of the file in the same folder, checks it and
// renames it over the original, so the file is changed whole or not at all.
#pragma once

#include <QImage>
#include <QString>

#include <optional>

#include "tags/ID3V2_kv.h"

// A file whose tags cannot be written (damaged, not writable, or the copy
// written did not read back as written).
class EOtherTagsWriteFail : public ETags {
 public:
  using ETags::ETags;
};

struct TkvOtherTags {
  QString Artist, Title, Album, AlbumArtist, Genre, TrackNumber, Year, Comment;
  quint8 Rating = 0;     // 0..7 as a track keeps it
  qint32 PlayCount = 0;
  bool HasPicture = false;

  bool Empty() const {
    return Artist.isEmpty() && Title.isEmpty() && Album.isEmpty() && Genre.isEmpty() &&
           TrackNumber.isEmpty() && Year.isEmpty() && Comment.isEmpty();
  }
  bool SameFields(const TkvOtherTags& other) const;
};

// Whatever tag TagLib finds in the file (ID3v1, APE, Vorbis comments, MP4,
// ASF). The album artist, rating, play count and picture are read from
// Vorbis comments and MP4 atoms only. picture, when given, gets the first
// picture (null when none).
TkvOtherTags ReadOtherTags(const QString& fileName, QImage* picture = nullptr);

// The rating a track keeps (1 best .. 7 worst, 0 none) as the 0..100 scale
// other players store, and back.
int RatingToPercent(quint8 rating);
quint8 RatingFromPercent(int percent);

// Writes the fields into a FLAC, Ogg or M4A file. picture: none keeps the
// stored pictures, a null image removes them all, an image replaces them
// (stored as JPEG, front cover). Returns the tags as read back from the file
// written. Throws EOtherTagsWriteFail; the file is then as it was.
TkvOtherTags WriteOtherTags(const QString& fileName, const TkvOtherTags& tags, const std::optional<QImage>& picture);
