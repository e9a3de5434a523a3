/*
 * Keeps two Python scripts as string constants and writes them to the "fixtures" folder on first
 * use, so that tests can run them by path. The C++ readers sit on top: Id3Title asks Id3Frame,
 * which runs the ID3 script's dump command and picks a frame from the JSON it prints. Each such
 * lookup starts a Python process, so a test that checks many frames does better to run the dump
 * once itself.
 */
#include "Mutagen.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "MediaFiles.h"
#include "TestEnv.h"

namespace kvtest {
namespace {

// The "ids" list is parsed straight from the bytes, while "frames" is mutagen's view. Tag sizes
// hold 7 bits per byte: 00 00 02 01 means 2 * 128 + 1 = 257. Frame sizes are plain big-endian in
// version 2.3 and 7-bit in 2.4, and the 2.3 extended header doesn't count its own 4 size bytes,
// hence the extra 4. Zero padding isn't alphanumeric and so ends the walk. Binary data over 64
// bytes shows up just as size and SHA-1. Writing starts from an empty tag, with UTF-16 text by
// default for 2.3 and UTF-8 for 2.4, and leaves no ID3v1 tag.
const char kId3Tool[] = R"PY(# Writes and dumps ID3v2 tags with mutagen, for the tag tests.
#   dump FILE               the tag as JSON: version and frames in file order
#   write FILE VERSION JSON  a new tag (2.3 or 2.4) of the given frames
import hashlib, json, sys
from mutagen.id3 import ID3, ID3NoHeaderError, Frames

def frame_json(f):
    d = {"id": f.FrameID}
    for name in ("desc", "lang", "email", "owner", "mime", "rating", "count", "type", "encoding"):
        if hasattr(f, name):
            v = getattr(f, name)
            d[name] = int(v) if name in ("type", "encoding", "rating", "count") else str(v)
    if hasattr(f, "text"):
        d["text"] = [str(t) for t in f.text]
    if hasattr(f, "data"):
        d["size"] = len(f.data)
        d["sha1"] = hashlib.sha1(f.data).hexdigest()
        if len(f.data) <= 64:
            d["data"] = f.data.decode("latin-1")
    return d

def raw_ids(path):
    # Every frame in stored order, empty ones included (mutagen drops those).
    with open(path, "rb") as f:
        head = f.read(10)
        size = sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(head[6:10]))
        body = f.read(size)
    pos = 0
    if head[5] & 0x40:
        pos = int.from_bytes(body[0:4], "big") + (4 if head[3] == 3 else 0)
    ids = []
    while pos + 10 <= len(body) and body[pos:pos + 4].isalnum():
        n = body[pos + 4:pos + 8]
        n = int.from_bytes(n, "big") if head[3] == 3 else sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(n))
        ids.append(body[pos:pos + 4].decode("latin-1"))
        pos += 10 + n
    return ids

def dump(path):
    try:
        tag = ID3(path, translate=False)
    except ID3NoHeaderError:
        print("null")
        return
    print(json.dumps({"version": list(tag.version), "ids": raw_ids(path),
                      "frames": [frame_json(f) for f in tag.values()]}))

def write(path, version, frames):
    tag = ID3()
    for d in json.loads(frames):
        kind = Frames[d.pop("id")]
        if "file" in d:
            with open(d.pop("file"), "rb") as f:
                d["data"] = f.read()
        elif "data" in d:
            d["data"] = d["data"].encode("latin-1")
        if "text" in d or kind.__name__ in ("APIC", "GEOB"):
            d.setdefault("encoding", 1 if version == 3 else 3)
        tag.add(kind(**d))
    tag.save(path, v2_version=version, v1=0)

if sys.argv[1] == "dump":
    dump(sys.argv[2])
else:
    write(sys.argv[2], int(sys.argv[3]), sys.argv[4])
)PY";

// The dump brings different containers to one shape. Keys are upper-cased, since Vorbis comment
// names ignore case, except in MP4, where the case of an atom name matters. Cover art goes to
// "pictures" whether it comes from FLAC blocks, base64 comments or "covr" atoms, and a tuple such
// as (3, 12) becomes "3/12". When setting, a JSON list for "trkn" is turned back into the tuple
// mutagen needs, and "----" values are wrapped as UTF-8 bytes. A first argument other than "dump"
// means set.
const char kOtherTool[] = R"PY(# Writes and dumps the tags of FLAC, Ogg, MP4, WavPack and AIFF files.
import base64, json, sys
import mutagen
from mutagen.aiff import AIFF
from mutagen.flac import FLAC, Picture
from mutagen.id3 import ID3, Frames
from mutagen.mp4 import MP4, MP4FreeForm
from mutagen.oggflac import OggFLAC

def open_file(path):
    return AIFF(path) if path.lower().endswith((".aif", ".aiff")) else mutagen.File(path)

def text(x):
    if isinstance(x, tuple):
        return "/".join(str(i) for i in x)
    if isinstance(x, bytes):
        return x.decode("utf-8", "replace")
    return str(x)

def picture_json(p):
    return {"size": len(p.data), "mime": p.mime, "type": int(p.type), "width": p.width, "height": p.height}

def dump(path):
    f = open_file(path)
    tags, pictures = {}, []
    if isinstance(f, FLAC):
        pictures += [picture_json(p) for p in f.pictures]
    if f.tags is not None:
        for k, v in f.tags.items():
            if k == "covr":
                pictures += [{"size": len(c), "mime": "image/jpeg" if c.imageformat == 13 else "image/png"} for c in v]
                continue
            if k.upper() == "METADATA_BLOCK_PICTURE":
                pictures += [picture_json(Picture(base64.b64decode(b))) for b in v]
                continue
            if isinstance(f.tags, ID3):
                tags[v.FrameID] = [text(t) for t in v.text]
                continue
            values = v if isinstance(v, list) else [v]
            key = k if isinstance(f, MP4) else k.upper()
            tags[key] = [text(x) for x in values]
    out = {"tags": tags, "pictures": pictures}
    if isinstance(f, (FLAC, OggFLAC)) and hasattr(f.info, "md5_signature"):
        out["md5"] = "%032x" % f.info.md5_signature
    print(json.dumps(out))

def set_tags(path, given):
    f = open_file(path)
    if f.tags is None:
        f.add_tags()
    for k, v in json.loads(given).items():
        if isinstance(f.tags, ID3):
            f.tags.add(Frames[k](encoding=3, text=v))
        elif isinstance(f, MP4):
            if k == "trkn":
                f.tags[k] = [tuple(v)]
            elif k.startswith("----"):
                f.tags[k] = [MP4FreeForm(v.encode("utf-8"))]
            else:
                f.tags[k] = v if isinstance(v, list) else [v]
        else:
            f.tags[k] = v if isinstance(v, list) else [v]
    f.save()

if sys.argv[1] == "dump":
    dump(sys.argv[2])
else:
    set_tags(sys.argv[2], sys.argv[3])
)PY";

QString WrittenScript(const char* name, const char* text) {
  const QString path = MakeFolder(QStringLiteral("fixtures")) + QLatin1Char('/') + QLatin1String(name);
  // Only the file's existence is checked, not its text, so a copy already in the folder is used as
  // it is. The two scripts therefore need different names.
  if (!QFileInfo::exists(path)) WriteBytes(path, QByteArray(text));
  return path;
}

}  // namespace

QString OtherTagsScript() { return WrittenScript("othertags.py", kOtherTool); }

QString Id3ToolScript() { return WrittenScript("id3tool.py", kId3Tool); }

// The exit code isn't looked at: a failed run leaves no JSON, and a file without a tag prints
// "null". Both parse to an empty document, the loop has nothing to visit, and the caller gets the
// same empty object as for a missing frame.
QJsonObject Id3Frame(const QString& path, const QString& id, const QString& email) {
  QByteArray out;
  RunProgram(QStringLiteral("/usr/bin/python3"), {Id3ToolScript(), QStringLiteral("dump"), path}, &out);
  for (const QJsonValue& v : QJsonDocument::fromJson(out).object().value(QStringLiteral("frames")).toArray()) {
    const QJsonObject frame = v.toObject();
    if (frame.value(QStringLiteral("id")).toString() != id) continue;
    // A frame without an "email" field reads as an empty string here, so it can't match once an
    // email is asked for. With an empty `email` the first frame with the right id wins.
    if (!email.isEmpty() && frame.value(QStringLiteral("email")).toString() != email) continue;
    return frame;
  }
  return {};
}

QString Id3Title(const QString& path) {
  const QJsonArray text = Id3Frame(path, QStringLiteral("TIT2")).value(QStringLiteral("text")).toArray();
  return text.isEmpty() ? QStringLiteral("<none>") : text.first().toString();
}

}  // namespace kvtest
