/*
 * Reads the tag fields of audio files and writes them to FLAC, Ogg and MP4 files through TagLib,
 * with a parser of its own as the quick path for FLAC comments. ReadOtherTags takes that path when
 * no picture is wanted; otherwise ReadFrom fills the common fields first and the format's own ones
 * after them. WriteOtherTags locks the file, digests its audio, edits a copy, reads the copy back
 * and compares fields and audio before the copy replaces the file. Readers and writers share the
 * key constants, so a changed key changes both directions.
 */
#include "tags/OtherTags_kv.h"

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tag.h>
#include <taglib/tstring.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/AtomicFile.h"

namespace {

// Where other players look for these fields. Vorbis comments: the names of
// the Xiph recommendation plus ALBUMARTIST, RATING (0..100) and PLAYCOUNT as
// MusicBee, MediaMonkey and foobar2000 store them. MP4: the iTunes atoms, and
// free-form iTunes atoms for what iTunes keeps in its own library.
const char kXiphAlbumArtist[] = "ALBUMARTIST";
const char kXiphDate[] = "DATE";
const char kXiphTrack[] = "TRACKNUMBER";
const char kXiphRating[] = "RATING";
const char kXiphPlayCount[] = "PLAYCOUNT";
const char kMp4AlbumArtist[] = "aART";
// The octal escape ends after three digits, so "day" stays text; a hex escape would take the "d"
// and "a" as further digits.
const char kMp4Date[] = "\251day";
const char kMp4Track[] = "trkn";
const char kMp4Cover[] = "covr";
const char kMp4Rating[] = "----:com.apple.iTunes:RATING";
const char kMp4PlayCount[] = "----:com.apple.iTunes:PLAYCOUNT";

// Text crosses to and from TagLib as UTF-8 in both directions, so characters outside Latin-1
// survive the read-back comparison in WriteOtherTags.
TagLib::String ToTagLib(const QString& text) { return TagLib::String(text.toStdString(), TagLib::String::UTF8); }
QString FromTagLib(const TagLib::String& text) { return QString::fromStdString(text.to8Bit(true)); }
QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The leading number of a text ("07", "7/12"); 0 for none.
int LeadingNumber(const QString& text) {
  // Stops at the first character that is not a digit: "7/12" gives "7", and "/12" gives an empty
  // text, which toInt turns into 0. A number too large for an int also gives 0.
  qsizetype end = 0;
  while (end < text.size() && text[end].isDigit()) ++end;
  return text.left(end).toInt();
}

// A missing field and a field without values both give a null string, which callers treat as "not
// set"; toInt on it yields 0.
QString FirstXiph(const TagLib::Ogg::XiphComment& xiph, const char* key) {
  const TagLib::Ogg::FieldListMap& fields = xiph.fieldListMap();
  const auto it = fields.find(key);
  return it == fields.end() || it->second.isEmpty() ? QString() : FromTagLib(it->second.front());
}

QString FirstMp4(const TagLib::MP4::Tag& tag, const char* key) {
  if (!tag.contains(key)) return QString();
  const TagLib::StringList list = tag.item(key).toStringList();
  return list.isEmpty() ? QString() : FromTagLib(list.front());
}

QImage ImageOf(const TagLib::ByteVector& data) {
  return QImage::fromData(reinterpret_cast<const uchar*>(data.data()), int(data.size()));
}

// A FLAC file can carry several kinds of tag, so its Vorbis comment is asked for by name; false
// means that none is created just by looking. For a null file both casts give null, and so does
// the result.
TagLib::Ogg::XiphComment* XiphOf(TagLib::File* file) {
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) return flac->xiphComment(false);
  return dynamic_cast<TagLib::Ogg::XiphComment*>(file ? file->tag() : nullptr);
}

// Runs after ReadFrom has stored year and track as numbers, and replaces them only when the
// comment has a text. With DATE=2020-05-01 the year "2020" set before becomes the full date.
void ReadXiph(const TagLib::Ogg::XiphComment& xiph, TkvOtherTags& out) {
  out.AlbumArtist = FirstXiph(xiph, kXiphAlbumArtist);
  if (out.AlbumArtist.isEmpty()) out.AlbumArtist = FirstXiph(xiph, "ALBUM ARTIST");
  // The texts as stored: "07" stays "07", a full date stays a date.
  if (const QString date = FirstXiph(xiph, kXiphDate); !date.isEmpty()) out.Year = date;
  if (const QString track = FirstXiph(xiph, kXiphTrack); !track.isEmpty()) out.TrackNumber = track;
  // A rating that is missing or not a number becomes 0 through toInt, and RatingFromPercent keeps
  // 0 as "no rating".
  out.Rating = RatingFromPercent(FirstXiph(xiph, kXiphRating).toInt());
  out.PlayCount = std::max(0, FirstXiph(xiph, kXiphPlayCount).toInt());
}

// The track number is left as ReadFrom set it from the tag's number, since there is no track text
// to prefer here.
void ReadMp4(const TagLib::MP4::Tag& tag, TkvOtherTags& out) {
  out.AlbumArtist = FirstMp4(tag, kMp4AlbumArtist);
  if (const QString date = FirstMp4(tag, kMp4Date); !date.isEmpty()) out.Year = date;
  out.Rating = RatingFromPercent(FirstMp4(tag, kMp4Rating).toInt());
  out.PlayCount = std::max(0, FirstMp4(tag, kMp4PlayCount).toInt());
}

// The first picture of a FLAC file (its own blocks first), an Ogg file or an
// M4A file, or a null image; *found says whether there is one at all.
QImage FirstPicture(TagLib::File* file, bool decode, bool* found) {
  *found = false;
  // The list holds pointers to pictures that still belong to the file or its comment, so they are
  // used only while the file is open.
  TagLib::List<TagLib::FLAC::Picture*> pictures;
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) pictures = flac->pictureList();
  if (pictures.isEmpty())
    if (TagLib::Ogg::XiphComment* xiph = XiphOf(file)) pictures = xiph->pictureList();
  if (!pictures.isEmpty()) {
    *found = true;
    // Without decode the caller still learns through found that a picture exists, and the cost of
    // decoding is saved. An undecodable picture gives a null image with found set.
    return decode ? ImageOf(pictures.front()->data()) : QImage();
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::Tag*>(file ? file->tag() : nullptr)) {
    if (!mp4->contains(kMp4Cover)) return QImage();
    const TagLib::MP4::CoverArtList covers = mp4->item(kMp4Cover).toCoverArtList();
    if (covers.isEmpty()) return QImage();
    *found = true;
    return decode ? ImageOf(covers.front().data()) : QImage();
  }
  return QImage();
}

// The common fields come first because ReadXiph and ReadMp4 override some of them. A file without
// a tag gives the default fields, and the picture passed in is then not touched; ReadOtherTags has
// cleared it beforehand.
TkvOtherTags ReadFrom(TagLib::File* file, QImage* picture) {
  TkvOtherTags result;
  const TagLib::Tag* tag = file ? file->tag() : nullptr;
  if (!tag) return result;
  result.Artist = FromTagLib(tag->artist());
  result.Title = FromTagLib(tag->title());
  result.Album = FromTagLib(tag->album());
  result.Genre = FromTagLib(tag->genre());
  result.Comment = FromTagLib(tag->comment());
  // TagLib reports a missing track or year as 0, so 0 must leave the text empty instead of
  // becoming "0".
  if (tag->track() != 0) result.TrackNumber = QString::number(tag->track());
  if (tag->year() != 0) result.Year = QString::number(tag->year());
  if (const TagLib::Ogg::XiphComment* xiph = XiphOf(file)) ReadXiph(*xiph, result);
  else if (const auto* mp4 = dynamic_cast<const TagLib::MP4::Tag*>(tag)) ReadMp4(*mp4, result);
  const QImage image = FirstPicture(file, picture != nullptr, &result.HasPicture);
  if (picture) *picture = image;
  return result;
}

// Each byte goes through quint8 first: a plain char of 0x80 or more may be negative, and its sign
// bits would fill the upper bytes.
quint32 BigEndian32(const char* p) {
  return quint32(quint8(p[0])) << 24 | quint32(quint8(p[1])) << 16 | quint32(quint8(p[2])) << 8 | quint8(p[3]);
}

// The Vorbis comments of a FLAC file read straight from its metadata blocks,
// as TagLib reads them (several values of a text field joined by a blank,
// DESCRIPTION before COMMENT), for the library scan that reads thousands of
// these. False when the file has no comment block or is not plainly FLAC
// (then TagLib reads whatever the file has).
bool ReadFlacComments(const QString& fileName, TkvOtherTags& out) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a named pipe.
  const kvio::UniqueFd file(::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.Get();
  if (fd < 0) return false;
  // The head of the file usually holds every block before the audio.
  char head[8192];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  // The test on got also covers a failed read (-1). Eight bytes are the marker and the first block
  // header.
  if (got < 8 || std::memcmp(head, "fLaC", 4) != 0) return false;
  QByteArray comments;
  bool picture = false;
  // Each block has a 4-byte header: the top bit marks the last block, the other 7 bits are the
  // type and the next 24 bits the length. The loop steps from header to header and goes to the
  // file again only for what lies beyond the bytes already in head.
  for (qint64 offset = 4, last = 0; !last;) {
    char block[4];
    if (offset + 4 <= got) std::memcpy(block, head + offset, 4);
    else if (::pread(fd, block, 4, off_t(offset)) != 4) return false;
    last = quint8(block[0]) & 0x80;
    const int type = block[0] & 0x7F;
    const qint64 length = BigEndian32(block) & 0xFFFFFF;
    offset += 4;
    // Type 4 is the comment block. Only the first one is taken; the isNull test keeps a second one
    // from replacing it.
    if (type == 4 && comments.isNull()) {
      comments.resize(length);
      if (offset + length <= got) std::memcpy(comments.data(), head + offset, size_t(length));
      else if (::pread(fd, comments.data(), size_t(length), off_t(offset)) != length) return false;
    }
    // Type 6 is a picture block. Noting its presence is enough, so its bytes are skipped and never
    // read.
    picture = picture || type == 6;
    offset += length;
  }
  if (comments.isNull()) return false;

  // Vendor string, count, then "KEY=value" entries, each after its length.
  qsizetype at = 0;
  // The lengths inside the comment block are little-endian, unlike the block headers around it.
  // Both lambdas advance the shared position at, and only after a successful bounds check.
  auto number = [&](quint32* n) {
    if (comments.size() - at < 4) return false;
    *n = quint8(comments[at]) | quint32(quint8(comments[at + 1])) << 8 | quint32(quint8(comments[at + 2])) << 16 |
         quint32(quint8(comments[at + 3])) << 24;
    at += 4;
    return true;
  };
  auto next = [&](QByteArrayView* entry) {
    quint32 n = 0;
    if (!number(&n)) return false;
    // The length is compared with the bytes left rather than added to the position, so a huge
    // stored value such as 0xFFFFFFFF is refused without any overflow.
    if (n > quint64(comments.size() - at)) return false;
    *entry = QByteArrayView(comments.constData() + at, qsizetype(n));
    at += qsizetype(n);
    return true;
  };
  QByteArrayView entry;
  quint32 count = 0;
  if (!next(&entry) || !number(&count)) return false;
  std::vector<std::pair<QByteArray, QString>> ordered;
  // Ends at the stored count or at the first entry that does not fit, whichever comes first;
  // entries read until then are kept.
  while (count-- > 0 && next(&entry)) {
    const qsizetype equals = entry.indexOf('=');
    // Skips entries without "=" (-1) and entries with an empty key (0).
    if (equals <= 0) continue;
    // Field names are case-insensitive, so they are stored in upper case and the lookups below
    // must use upper case keys. Only the first "=" separates; later ones belong to the value.
    ordered.emplace_back(entry.first(equals).toByteArray().toUpper(), QString::fromUtf8(entry.sliced(equals + 1)));
  }
  // Values keep the order of the file, so ARTIST=A followed by ARTIST=B is joined to "A B".
  auto all = [&](const char* key) {
    QStringList values;
    for (const auto& [k, v] : ordered)
      if (k == key) values << v;
    return values;
  };
  auto joined = [&](const char* key) { return all(key).join(QLatin1Char(' ')); };
  auto first = [&](const char* key) {
    const QStringList values = all(key);
    return values.isEmpty() ? QString() : values.front();
  };
  // The result is first touched here, after the last return of false, so a failed read leaves out
  // as it was for the TagLib path.
  out.Artist = joined("ARTIST");
  out.Title = joined("TITLE");
  out.Album = joined("ALBUM");
  out.Genre = joined("GENRE");
  out.Comment = all("DESCRIPTION").isEmpty() ? joined("COMMENT") : joined("DESCRIPTION");
  out.AlbumArtist = first(kXiphAlbumArtist);
  if (out.AlbumArtist.isEmpty()) out.AlbumArtist = first("ALBUM ARTIST");
  out.Year = first(kXiphDate);
  out.TrackNumber = first(kXiphTrack);
  out.Rating = RatingFromPercent(first(kXiphRating).toInt());
  out.PlayCount = std::max(0, first(kXiphPlayCount).toInt());
  // Besides picture blocks, a picture may be embedded in the comment itself under either of these
  // two keys.
  out.HasPicture = picture || !all("METADATA_BLOCK_PICTURE").isEmpty() || !all("COVERART").isEmpty();
  return true;
}

// ---------------------------------------------------------------------------
// Writing

enum class Container { Flac, Ogg, Mp4 };

QString FailText(const QString& file, const QString& reason) {
  return QStringLiteral("Unable to write the tags (%1)\r\n\r\n%2").arg(file, reason);
}

QString DamagedReason(const QString& what) {
  return QStringLiteral("The file is damaged (%1); it is left as it is").arg(what);
}

// Reads exactly n bytes at offset at; false at the end of the file or on error.
bool ReadExactly(int fd, char* p, qint64 n, qint64 at) {
  // pread may return fewer bytes than asked for, so the loop goes on until all have come. It works
  // with explicit offsets and leaves the descriptor's file position alone. With n = 0 it succeeds
  // without reading.
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, size_t(std::min<qint64>(n, 1 << 30)), off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= got;
    at += got;
  }
  return true;
}

// Feeds the range to the hash in pieces of 1 MiB, so memory use does not grow with the file. An
// empty range succeeds and adds nothing; false means that the file ended before to.
bool HashRange(int fd, qint64 from, qint64 to, QCryptographicHash& hash) {
  std::vector<char> buffer(size_t(1) << 20);
  for (qint64 at = from; at < to;) {
    const qint64 n = std::min<qint64>(qint64(buffer.size()), to - at);
    if (!ReadExactly(fd, buffer.data(), n, at)) return false;
    hash.addData(QByteArrayView(buffer.data(), n));
    at += n;
  }
  return true;
}

// What identifies the audio of a file, independent of its tags, or an empty
// array with *why set when the file is not what its format says.
//  FLAC: the STREAMINFO MD5 of the samples and every byte after the metadata.
//  Ogg: every page after the headers, apart from its sequence number and
//       checksum (which a longer comment header shifts); all checksums are
//       checked.
//  MP4: the bytes of every mdat atom, with the atom tree checked to add up.
using Digest = QByteArray;

Digest FlacDigest(int fd, qint64 size, QString* why) {
  // Start of the FLAC stream, moved past a leading ID3v2 tag. That tag's size has 7 bits per byte
  // and excludes the 10-byte header: size bytes 0, 0, 2, 1 mean 257, so the stream starts at 267,
  // or at 277 with a footer.
  qint64 at = 0;
  char head[10];
  // TagLib keeps an ID3v2 tag in front of the stream as it is.
  if (ReadExactly(fd, head, 10, 0) && std::memcmp(head, "ID3", 3) == 0)
    at = 10 + ((qint64(head[6] & 0x7F) << 21) | (qint64(head[7] & 0x7F) << 14) | (qint64(head[8] & 0x7F) << 7) |
               qint64(head[9] & 0x7F)) + ((head[5] & 0x10) ? 10 : 0);
  char magic[4];
  if (!ReadExactly(fd, magic, 4, at) || std::memcmp(magic, "fLaC", 4) != 0) {
    *why = DamagedReason(QStringLiteral("no FLAC stream"));
    return {};
  }
  at += 4;
  QByteArray md5;
  for (bool last = false; !last;) {
    char block[4];
    if (!ReadExactly(fd, block, 4, at)) {
      *why = DamagedReason(QStringLiteral("the metadata ends early"));
      return {};
    }
    last = quint8(block[0]) & 0x80;
    const qint64 length = BigEndian32(block) & 0xFFFFFF;
    // Type 0 is STREAMINFO, whose MD5 of the samples takes the last 16 of its 34 bytes, from
    // offset 18. The extra 4 is the block header, because at has not moved past it yet.
    if ((block[0] & 0x7F) == 0 && length >= 34) {
      md5.resize(16);
      if (!ReadExactly(fd, md5.data(), 16, at + 4 + 18)) md5.clear();
    }
    at += 4 + length;
  }
  char sync[2];
  // After the last block an audio frame must begin. Its sync code fills the first byte and the
  // upper bits of the second; the mask ignores the lowest bit, so both FF F8 and FF F9 pass.
  if (md5.isEmpty() || !ReadExactly(fd, sync, 2, at) || quint8(sync[0]) != 0xFF || (quint8(sync[1]) & 0xFE) != 0xF8) {
    *why = DamagedReason(md5.isEmpty() ? QStringLiteral("no stream information") : QStringLiteral("no audio frames"));
    return {};
  }
  QCryptographicHash hash(QCryptographicHash::Sha1);
  // The hash takes the MD5 and then the bytes from the first frame on. Comment and picture blocks
  // may thus grow or shrink and move the frames without changing the digest.
  hash.addData(md5);
  if (!HashRange(fd, at, size, hash)) {
    *why = DamagedReason(QStringLiteral("the file became shorter"));
    return {};
  }
  return hash.result();
}

// The Ogg page checksum: most significant bit first, starting at 0, with no final inversion. The
// table is built once on first use; entry 1 is shifted until its bit reaches the top and leaves,
// which gives 0x04C11DB7.
quint32 OggCrc(const char* p, qint64 n) {
  static const auto table = [] {
    std::array<quint32, 256> t{};
    for (quint32 i = 0; i < 256; ++i) {
      quint32 r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  quint32 crc = 0;
  for (qint64 i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ quint8(p[i])) & 0xFF];
  return crc;
}

// Goes through the file page by page from byte 0; each page must start exactly where the one
// before ended, so stray bytes between pages or after the last one make the digest fail.
Digest OggDigest(int fd, qint64 size, QString* why) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  QByteArray page;
  bool audio = false;
  qint64 pages = 0;
  for (qint64 at = 0; at < size; ++pages) {
    char head[27];
    if (!ReadExactly(fd, head, 27, at) || std::memcmp(head, "OggS", 4) != 0) {
      *why = DamagedReason(QStringLiteral("no Ogg page at byte %1").arg(at));
      return {};
    }
    const int segments = quint8(head[26]);
    page.resize(27 + segments);
    if (!ReadExactly(fd, page.data(), 27 + segments, at)) {
      *why = DamagedReason(QStringLiteral("the page at byte %1 ends early").arg(at));
      return {};
    }
    qint64 body = 0;
    // The body length is the sum of the segment table: entries 255, 255 and 10 give 520 bytes, and
    // a page of 27 + 3 + 520 = 550.
    for (int i = 0; i < segments; ++i) body += quint8(page[27 + i]);
    page.resize(27 + segments + body);
    if (!ReadExactly(fd, page.data() + 27 + segments, body, at + 27 + segments)) {
      *why = DamagedReason(QStringLiteral("the page at byte %1 ends early").arg(at));
      return {};
    }
    const quint32 stored = quint8(page[22]) | quint32(quint8(page[23])) << 8 | quint32(quint8(page[24])) << 16 |
                           quint32(quint8(page[25])) << 24;
    // The checksum is defined over the page with its own field set to zero, so the stored value
    // has to be taken out before this line.
    std::memset(page.data() + 22, 0, 4);
    if (OggCrc(page.constData(), page.size()) != stored) {
      *why = DamagedReason(QStringLiteral("bad checksum of the page at byte %1").arg(at));
      return {};
    }
    // Header pages end no packet with a position, or end them at 0.
    const QByteArrayView granule(page.constData() + 6, 8);
    // Once set, audio stays set: later pages are hashed even when their position is 0 or all ones.
    // The explicit length 8 is needed because the first literal consists of zero bytes.
    if (!audio && granule != QByteArrayView("\0\0\0\0\0\0\0\0", 8) &&
        granule != QByteArrayView("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8))
      audio = true;
    if (audio) {
      // Bytes 18 to 25, the sequence number and checksum, are left out. A comment header that
      // needs one more page renumbers the pages after it, and the digest must not see that.
      hash.addData(QByteArrayView(page.constData() + 5, 9));    // flags, granule position
      hash.addData(QByteArrayView(page.constData() + 14, 4));   // stream serial
      hash.addData(QByteArrayView(page.constData() + 26, page.size() - 26));
    }
    at += page.size();
  }
  if (!audio) {
    *why = DamagedReason(QStringLiteral("no audio pages"));
    return {};
  }
  return hash.result();
}

// Checks that the atoms between from and to add up; hashes mdat payloads.
bool WalkAtoms(int fd, qint64 from, qint64 to, int depth, QCryptographicHash& hash, int* mdats, QString* why) {
  // Only these atoms and "meta" are searched for children; for others the length alone is checked.
  static const char* const containers[] = {"moov", "trak", "mdia", "minf", "stbl", "udta", "edts", "dinf", "ilst"};
  for (qint64 at = from; at < to;) {
    char head[16];
    if (to - at < 8 || !ReadExactly(fd, head, 8, at)) {
      *why = DamagedReason(QStringLiteral("an atom ends early at byte %1").arg(at));
      return false;
    }
    // The length counts the header too. A value of 1 means that the real length follows as 64
    // bits, which makes the header 16 bytes; 0 at the top level means "up to the end of the file".
    qint64 length = BigEndian32(head);
    qint64 header = 8;
    if (length == 1) {
      if (to - at < 16 || !ReadExactly(fd, head + 8, 8, at + 8)) {
        *why = DamagedReason(QStringLiteral("an atom ends early at byte %1").arg(at));
        return false;
      }
      length = qint64(BigEndian32(head + 8)) << 32 | BigEndian32(head + 12);
      header = 16;
    } else if (length == 0 && depth == 0) {
      length = to - at;
    }
    // A length of 0 inside a container fails here, as does a 64-bit length that turned negative.
    // Since each length is at least the header, the walk always moves forward.
    if (length < header || length > to - at) {
      *why = DamagedReason(QStringLiteral("the atom at byte %1 does not fit").arg(at));
      return false;
    }
    const QByteArrayView type(head + 4, 4);
    // Only the payload is hashed, not the offset, so an mdat that shifts because the atoms before
    // it grew keeps its digest. An atom of 24 bytes with an 8-byte header adds 16 bytes.
    if (depth == 0 && type == "mdat") {
      ++*mdats;
      if (!HashRange(fd, at + header, at + length, hash)) {
        *why = DamagedReason(QStringLiteral("the file became shorter"));
        return false;
      }
    }
    const bool container = std::any_of(std::begin(containers), std::end(containers),
                                       [&](const char* c) { return type == QByteArrayView(c, 4); });
    // The children of "meta" follow its version and flags.
    const qint64 skip = type == "meta" ? 4 : 0;
    // Children must fill their parent exactly, as the range passed down ends where the parent
    // ends. The depth limit bounds the recursion; anything deeper is stepped over by its length.
    if ((container || type == "meta") && depth < 8 &&
        !WalkAtoms(fd, at + header + skip, at + length, depth + 1, hash, mdats, why))
      return false;
    at += length;
  }
  return true;
}

Digest Mp4Digest(int fd, qint64 size, QString* why) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  int mdats = 0;
  if (!WalkAtoms(fd, 0, size, 0, hash, &mdats, why)) return {};
  if (mdats == 0) {
    *why = DamagedReason(QStringLiteral("no audio atom"));
    return {};
  }
  return hash.result();
}

// Takes the size from the open descriptor and not from the path, so it belongs to the file
// actually read. An empty result means failure with why set; a real SHA-1 is 20 bytes long and
// cannot be mistaken for it.
Digest AudioDigest(Container container, int fd, QString* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = SystemError(errno);
    return {};
  }
  switch (container) {
    case Container::Flac: return FlacDigest(fd, st.st_size, why);
    case Container::Ogg: return OggDigest(fd, st.st_size, why);
    case Container::Mp4: return Mp4Digest(fd, st.st_size, why);
  }
  return {};
}

// Goes by the file name's extension alone; the content is checked later by the digest and by
// OpenForWrite. No value means that WriteOtherTags refuses the file.
std::optional<Container> ContainerOf(const QString& fileName) {
  const QString ext = QFileInfo(fileName).suffix().toLower();
  if (ext == QLatin1String("flac")) return Container::Flac;
  if (ext == QLatin1String("ogg") || ext == QLatin1String("oga") || ext == QLatin1String("opus"))
    return Container::Ogg;
  if (ext == QLatin1String("m4a")) return Container::Mp4;
  return std::nullopt;
}

// Opens the copy with the class its content needs (an .oga or .ogg file may
// hold Vorbis, Opus or FLAC).
std::unique_ptr<TagLib::File> OpenForWrite(Container container, const QByteArray& path) {
  // The false passed to each class skips the audio properties, which are not needed for tags. For
  // Ogg the classes are tried in turn, each only if the one before found its content invalid; null
  // means that none fitted.
  std::unique_ptr<TagLib::File> file;
  auto valid = [&file] { return file && file->isValid(); };
  switch (container) {
    case Container::Flac:
      file = std::make_unique<TagLib::FLAC::File>(path.constData(), false);
      break;
    case Container::Mp4:
      file = std::make_unique<TagLib::MP4::File>(path.constData(), false);
      break;
    case Container::Ogg:
      file = std::make_unique<TagLib::Ogg::Vorbis::File>(path.constData(), false);
      if (!valid()) file = std::make_unique<TagLib::Ogg::Opus::File>(path.constData(), false);
      if (!valid()) file = std::make_unique<TagLib::Ogg::FLAC::File>(path.constData(), false);
      break;
  }
  return valid() ? std::move(file) : nullptr;
}

// An empty value removes the field instead of storing an empty one. The true replaces all existing
// values of the key; otherwise the old value would stay first and be the one read back.
void SetXiph(TagLib::Ogg::XiphComment& xiph, const char* key, const QString& value) {
  if (value.isEmpty()) xiph.removeFields(key);
  else xiph.addField(key, ToTagLib(value), true);
}

void SetMp4(TagLib::MP4::Tag& tag, const char* key, const QString& value) {
  if (value.isEmpty()) tag.removeItem(key);
  else tag.setItem(key, TagLib::MP4::Item(TagLib::StringList(ToTagLib(value))));
}

// Turns 0 into an empty text, which SetXiph and SetMp4 take as "remove": an unrated or unplayed
// file carries no such field.
QString NumberOrEmpty(int value) { return value > 0 ? QString::number(value) : QString(); }

std::unique_ptr<TagLib::FLAC::Picture> FlacPicture(const QByteArray& jpeg, const QImage& image) {
  auto picture = std::make_unique<TagLib::FLAC::Picture>();
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setMimeType("image/jpeg");
  picture->setWidth(image.width());
  picture->setHeight(image.height());
  picture->setColorDepth(24);
  picture->setData(TagLib::ByteVector(jpeg.constData(), uint(jpeg.size())));
  return picture;
}

// A null image leaves jpeg empty, which removes the pictures and adds none. Encoding comes before
// any removal, so a failure throws while the open file still has its pictures.
void StorePicture(TagLib::File& file, const QImage& image) {
  QByteArray jpeg;
  if (!image.isNull()) {
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPG", 90))
      throw EOtherTagsWriteFail(QStringLiteral("The picture cannot be stored as JPEG"));
  }
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) {
    flac->removePictures();
    // Pictures in the comment must go too: FirstPicture falls back to them when there are no
    // picture blocks, so a removed picture would otherwise still show up.
    if (TagLib::Ogg::XiphComment* xiph = flac->xiphComment(false)) xiph->removeAllPictures();
    // TagLib takes the picture over.
    if (!jpeg.isEmpty()) flac->addPicture(FlacPicture(jpeg, image).release());
  } else if (TagLib::Ogg::XiphComment* xiph = XiphOf(&file)) {
    xiph->removeAllPictures();
    if (!jpeg.isEmpty()) xiph->addPicture(FlacPicture(jpeg, image).release());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::Tag*>(file.tag())) {
    if (jpeg.isEmpty()) mp4->removeItem(kMp4Cover);
    else
      mp4->setItem(kMp4Cover, TagLib::MP4::CoverArtList().append(TagLib::MP4::CoverArt(
                                  TagLib::MP4::CoverArt::JPEG, TagLib::ByteVector(jpeg.constData(), uint(jpeg.size())))));
  }
}

// Sets the fields in the open copy.
void StoreFields(TagLib::File& file, const TkvOtherTags& tags) {
  TagLib::Tag* tag = file.tag();
  // Writes into the Vorbis comment itself, created if absent, so that the cast to XiphComment
  // below succeeds and the extra fields are stored as well.
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) tag = flac->xiphComment(true);
  if (!tag) throw EOtherTagsWriteFail(QStringLiteral("The file takes no tag"));
  tag->setArtist(ToTagLib(tags.Artist));
  tag->setTitle(ToTagLib(tags.Title));
  tag->setAlbum(ToTagLib(tags.Album));
  tag->setGenre(ToTagLib(tags.Genre));
  tag->setComment(ToTagLib(tags.Comment));
  const QString rating = NumberOrEmpty(RatingToPercent(tags.Rating));
  const QString playCount = NumberOrEmpty(tags.PlayCount);
  if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(tag)) {
    SetXiph(*xiph, kXiphAlbumArtist, tags.AlbumArtist);
    SetXiph(*xiph, kXiphDate, tags.Year);
    SetXiph(*xiph, kXiphTrack, tags.TrackNumber);
    SetXiph(*xiph, kXiphRating, rating);
    SetXiph(*xiph, kXiphPlayCount, playCount);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::Tag*>(tag)) {
    SetMp4(*mp4, kMp4AlbumArtist, tags.AlbumArtist);
    SetMp4(*mp4, kMp4Date, tags.Year);
    // The MP4 atom holds two numbers: "7/12" is stored as 7 and 12, "7" as 7 and 0. A text without
    // a leading number, such as "/12", removes the atom.
    const int track = LeadingNumber(tags.TrackNumber);
    const qsizetype slash = tags.TrackNumber.indexOf(QLatin1Char('/'));
    const int total = slash < 0 ? 0 : LeadingNumber(tags.TrackNumber.mid(slash + 1));
    if (track > 0) mp4->setItem(kMp4Track, TagLib::MP4::Item(track, total));
    else mp4->removeItem(kMp4Track);
    SetMp4(*mp4, kMp4Rating, rating);
    SetMp4(*mp4, kMp4PlayCount, playCount);
  }
}

}  // namespace

// Decides whether written tags read back as intended. HasPicture is not part of it; WriteOtherTags
// checks that separately, and only when a picture was passed.
bool TkvOtherTags::SameFields(const TkvOtherTags& other) const {
  // An MP4 track number is a number: "07" reads back as 7.
  return Artist == other.Artist && Title == other.Title && Album == other.Album &&
         AlbumArtist == other.AlbumArtist && Genre == other.Genre && Year == other.Year &&
         LeadingNumber(TrackNumber) == LeadingNumber(other.TrackNumber) && Comment == other.Comment &&
         Rating == other.Rating && PlayCount == other.PlayCount;
}

// Rating 1 is the highest and 7 the lowest: 1 gives 100, 2 gives 86, 7 gives 14. Anything outside
// 1 to 7 gives 0, which means no rating.
int RatingToPercent(quint8 rating) {
  if (rating < 1 || rating > 7) return 0;
  return int(std::lround((8 - rating) * 100.0 / 7.0));
}

// Inverse of RatingToPercent: 86 gives 6.02, rounded to 6 steps, and so rating 2 again.
// Percentages of other programs are rounded to the nearest step, and the clamp keeps a small one
// such as 5 at 7 instead of 8. Values above 100 count as 100.
quint8 RatingFromPercent(int percent) {
  if (percent <= 0) return 0;
  const int steps = int(std::lround(std::min(percent, 100) * 7.0 / 100.0));
  return quint8(std::clamp(8 - steps, 1, 7));
}

TkvOtherTags ReadOtherTags(const QString& fileName, QImage* picture) {
  // Cleared first, so that a file that cannot be read leaves a null image and not the caller's old
  // one.
  if (picture) *picture = QImage();
  TkvOtherTags flac;
  if (!picture && fileName.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive) && ReadFlacComments(fileName, flac))
    return flac;
  const QByteArray name = QFile::encodeName(fileName);
  const TagLib::FileRef file(name.constData(), false);
  return file.isNull() ? TkvOtherTags() : ReadFrom(file.file(), picture);
}

// Returns the fields as read back from the finished copy, not the ones passed in, so an MP4 track
// "07" comes back as "7". A picture without value leaves the stored pictures alone; a null image
// removes them. Failures that it detects are thrown as EOtherTagsWriteFail with the file name in
// the text.
TkvOtherTags WriteOtherTags(const QString& fileName, const TkvOtherTags& tags, const std::optional<QImage>& picture) {
  const std::optional<Container> container = ContainerOf(fileName);
  if (!container) throw EOtherTagsWriteFail(FailText(fileName, QStringLiteral("Tags of this format cannot be written")));
  const QString target = kvio::FinalTarget(fileName);
  const QByteArray path = QFile::encodeName(target);
  // Another writer (this program's or another's) is kept out until the copy
  // is in place, and the file must still be the one locked right before.
  const kvio::UniqueFd lock(kvio::OpenLocked(path, LOCK_EX, true));
  struct stat locked {};
  if (lock.Get() < 0 || ::fstat(lock.Get(), &locked) != 0)
    throw EOtherTagsWriteFail(FailText(fileName, QStringLiteral("Make sure that the file isn't opened in another "
                                                                "application (%1)").arg(SystemError(errno))));
  const kvio::FileIdentity identity = kvio::FileIdentity::Of(locked);

  // Shared by the digest and the copy step, and still empty when neither has failed; the end of
  // the function relies on that to choose its message.
  QString why;
  const Digest audio = AudioDigest(*container, lock.Get(), &why);
  if (audio.isEmpty()) throw EOtherTagsWriteFail(FailText(fileName, why));

  // Reads from the locked descriptor and not from the path, so the copy is of the very file whose
  // audio was digested. A failed write leaves why empty, so the message of WriteFileAtomically is
  // used.
  auto copy = [&](QIODevice& out) {
    std::vector<char> buffer(size_t(1) << 20);
    for (qint64 at = 0; at < identity.Size;) {
      const qint64 n = std::min<qint64>(qint64(buffer.size()), identity.Size - at);
      if (!ReadExactly(lock.Get(), buffer.data(), n, at)) {
        why = QStringLiteral("The file became shorter");
        return false;
      }
      if (out.write(buffer.data(), n) != n) return false;
      at += n;
    }
    return true;
  };
  TkvOtherTags back;
  auto edit = [&](const QString& tempPath, QString* reason) {
    const QByteArray temp = QFile::encodeName(tempPath);
    {
      // The inner block closes the file before it is opened again below, so the check reads what
      // is really in the copy and not what TagLib holds in memory.
      const std::unique_ptr<TagLib::File> file = OpenForWrite(*container, temp);
      if (!file) {
        *reason = DamagedReason(QStringLiteral("TagLib cannot read it"));
        return false;
      }
      StoreFields(*file, tags);
      if (picture) StorePicture(*file, *picture);
      if (!file->save()) {
        *reason = QStringLiteral("TagLib could not write the copy of the file");
        return false;
      }
    }
    // What was written must read back, and the audio must be what it was.
    {
      const std::unique_ptr<TagLib::File> file = OpenForWrite(*container, temp);
      if (file) back = ReadFrom(file.get(), nullptr);
      // When a picture was passed, HasPicture must be the opposite of isNull: a new image must be
      // found, a removed one must not. Equal values therefore mean failure.
      if (!file || !back.SameFields(tags) || (picture && back.HasPicture == picture->isNull())) {
        *reason = QStringLiteral("The tags written did not read back as written");
        return false;
      }
    }
    const kvio::UniqueFd written(::open(temp.constData(), O_RDONLY | O_CLOEXEC));
    QString damage;
    // A damaged copy gives an empty digest, which can never equal audio, as that was checked not
    // to be empty.
    if (written.Get() < 0 || AudioDigest(*container, written.Get(), &damage) != audio) {
      *reason = QStringLiteral("Writing the tags would have changed the audio");
      return false;
    }
    return true;
  };
  bool changed = false;
  // Two checks for two cases: the locked descriptor shows whether the file was altered in place,
  // and the path shows whether another file now has its name. A stat that fails counts as a
  // change.
  auto stillTheFileLocked = [&](QString*) {
    struct stat now {}, named {};
    changed = ::fstat(lock.Get(), &now) != 0 || ::stat(path.constData(), &named) != 0 ||
              !(kvio::FileIdentity::Of(now) == identity) || !identity.SameFile(kvio::FileIdentity::Of(named));
    return !changed;
  };
  QString error;
  // StoreFields and StorePicture throw from inside the edit step; catching that here lets their
  // message get the file name like the others.
  try {
    if (kvio::WriteFileAtomically(target, copy, &error, stillTheFileLocked, edit)) return back;
  } catch (const EOtherTagsWriteFail& e) {
    error = e.Message();
  }
  // A changed file comes first, since it explains the failure best, then the reason set by the
  // copy step, then the general error.
  if (changed) error = QStringLiteral("The file changed while its tags were written");
  else if (!why.isEmpty()) error = why;
  throw EOtherTagsWriteFail(FailText(fileName, error));
}
