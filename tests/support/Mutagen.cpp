#include "Mutagen.h"

#include <QFileInfo>

#include "TestEnv.h"

namespace kvtest {
namespace {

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

}  // namespace

QString Id3ToolScript() {
  const QString path = MakeFolder(QStringLiteral("fixtures")) + QStringLiteral("/id3tool.py");
  if (!QFileInfo::exists(path)) WriteBytes(path, QByteArray(kId3Tool));
  return path;
}

}  // namespace kvtest
