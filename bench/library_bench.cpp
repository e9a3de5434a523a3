// The cost of the list files, beside floors and a database measured in the
// same run on a generated library of 100,000 tracks:
//   load  vs reading the same file into memory, and vs an SQLite table;
//   save  vs writing the same bytes to a new file with fsync, and vs SQLite;
//   resident memory per track beyond its texts.
// Every figure is the median of several runs; the ratios are what to compare
// between machines and builds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "library/Tracklist_kv.h"

namespace {

// The generated library's size, the divisor of the per-track figures, and the count a loaded list
// must match before anything is timed.
constexpr int kTracks = 100000;
// With 5 runs the median is the third fastest. The two slowest SQLite measurements in main pass 3
// instead.
constexpr int kRuns = 5;

// Goals: load and save within 10x their floors, both at least 3x faster than
// SQLite, and at most 400 bytes per track beyond the texts.
constexpr double kFloorGoal = 10.0;
constexpr double kSqliteGoal = 3.0;
constexpr double kBytesPerTrackGoal = 400.0;

using Clock = std::chrono::steady_clock;

// Median wall time in milliseconds of runs of work; prepare runs untimed
// before each, and work may return something to destroy after the clock stops.
double MedianMs(int runs, const std::function<void()>& prepare,
                const std::function<std::shared_ptr<void>()>& work) {
  // An empty prepare is skipped, so callers with nothing to set up pass nullptr. runs must be at
  // least 1, because the median is read from times without a check.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const auto start = Clock::now();
    // Holding the result until the end of the iteration keeps its destruction out of the measured
    // span. Freeing 100,000 tracks would otherwise count as load time.
    std::shared_ptr<void> keep = work();
    const auto stop = Clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  // 5 runs give index 2 and 3 runs give index 1, the middle value. An even count would give the
  // upper of the two middle ones.
  return times[times.size() / 2];
}

// ---------------------------------------------------------------------------
// A library with the field lengths of a real one

QString Pick(std::mt19937& rng, const std::vector<QString>& pool) {
  // The distribution includes both ends, hence size() - 1. An empty pool would wrap that bound
  // around, so the pool must hold something.
  return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

// Adds whole words until the text has at least length UTF-16 units, so the result may overshoot.
// For length 10, "Summer" (6) gets " Road" and ends at 11, while "Love Night" stops at exactly 10.
QString Words(std::mt19937& rng, int length) {
  static const char* const kWords[] = {"love",  "night", "the",   "blue",   "of",   "river", "fire",
                                       "dance", "heart", "light", "summer", "road", "home",  "dream",
                                       "stone", "rain",  "gold",  "city",   "wild", "Café",  "Noël",
                                       "Sól",   "time",  "wind",  "shadow"};
  QString text;
  while (text.size() < length) {
    if (!text.isEmpty()) text += QLatin1Char(' ');
    QString word =
        QString::fromUtf8(kWords[std::uniform_int_distribution<size_t>(0, std::size(kWords) - 1)(rng)]);
    word[0] = word[0].toUpper();
    text += word;
  }
  return text;
}

// Fills the list from a fixed seed, so runs of one build work on the same library. Artists and
// albums come from pools and so repeat: 100,000 tracks over 2,000 artists is about 50 each.
// Adding, removing or reordering a draw from rng changes everything generated after it.
void Generate(TkvTrackList& list) {
  std::mt19937 rng(20240601);
  std::vector<QString> artists, albums, genres;
  for (int i = 0; i < 2000; ++i) artists.push_back(Words(rng, 10 + int(rng() % 5)));
  for (int i = 0; i < 8000; ++i) albums.push_back(Words(rng, 15 + int(rng() % 7)));
  for (const char* g : {"Rock", "Pop", "Jazz", "Blues", "Metal", "Folk", "Soul", "Reggae", "Punk", "Dance",
                        "Techno", "House", "Indie", "Ambient", "Funk", "Latin"})
    genres.push_back(QString::fromLatin1(g));
  static const char* const kBitRates[] = {"128", "192", "256", "320"};

  list.BeginUpdate();
  for (int i = 0; i < kTracks; ++i) {
    const QString artist = Pick(rng, artists);
    const QString album = Pick(rng, albums);
    const QString title = Words(rng, 17 + int(rng() % 7));
    const int trackNo = 1 + int(rng() % 15);
    TkvTrack* t = list.AddNew();
    // The four texts are substituted in one pass, so a percent sign inside a name could not be
    // taken for a placeholder. The number is padded to two digits: track 7 gives "07 - Title.mp3".
    t->SetFileName(
        QStringLiteral("/home/user/Music/%1/%2/%3 - %4.mp3")
            .arg(artist, album, QStringLiteral("%1").arg(trackNo, 2, 10, QLatin1Char('0')), title));
    t->SetArtist(artist);
    t->SetAlbum(album);
    // About one track in ten gets this text and, below, about one in five a comment; the others
    // leave those fields unset.
    if (rng() % 10 == 0) t->SetAlbumArtist(QStringLiteral("Various Artists"));
    t->SetGenre(Pick(rng, genres));
    t->SetTitle(title);
    t->SetDuration(120 + int(rng() % 300));
    t->SetYear(QString::number(1960 + rng() % 64));
    t->SetTrackNo(QStringLiteral("%1").arg(trackNo, 2, 10, QLatin1Char('0')));
    t->SetBitRate(QString::fromLatin1(kBitRates[rng() % 4]));
    t->SetPlayCount(int(rng() % 40));
    if (rng() % 5 == 0) t->SetComment(Words(rng, 20 + int(rng() % 15)));
    t->SetRating(int(rng() % 8));
    // Gives a value from 40000 to just under 48000 with a fraction in steps of 1/86400. A second
    // draw of 21600 adds 0.25.
    t->SetFileDate(40000.0 + (rng() % 8000) + (rng() % 86400) / 86400.0);
    t->SetFlags(quint16(rng() % 3 == 0 ? tfTagHasImage : 0));
  }
  list.EndUpdate();
}

// Sums what the tracks report as their text size. main subtracts this from the memory growth,
// leaving the cost of everything around the texts.
size_t TextBytes(const TkvTrackList& list) {
  size_t total = 0;
  for (int i = 0; i < list.Count(); ++i) total += list.Get(i)->TextSize();
  return total;
}

// ---------------------------------------------------------------------------
// Floors

QByteArray ReadWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The least any reader must do: look at every byte of the file once (mapped
// from the page cache, nothing copied).
quint64 TouchEveryByte(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  const qint64 size = file.size();
  // An empty file cannot be mapped and gives null, which leaves the sum at 0. The mapping ends
  // when file is destroyed on return.
  const uchar* data = file.map(0, size);
  // The sum is returned so that the loop has a result. The caller hands it to DoNotOptimize, which
  // stops the compiler from dropping the reads.
  quint64 sum = 0;
  if (data)
    for (qint64 i = 0; i < size; ++i) sum += data[i];
  return sum;
}

void WriteAndSync(const QString& path, const QByteArray& data) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  qsizetype done = 0;
  // write may take fewer bytes than offered, so each pass continues from done.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n <= 0) break;
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// The same library in an SQLite table

struct SqliteDb {
  explicit SqliteDb(const QString& path) {
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK) std::abort();
  }
  // SQLite refuses to close a connection that still has unfinalized statements. A Statement must
  // therefore be destroyed first, which holds when it is declared after its SqliteDb or in an
  // inner scope.
  ~SqliteDb() { sqlite3_close(db); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
  }
  sqlite3* db = nullptr;
};

// Owns one prepared statement and finalizes it on destruction. The -1 makes SQLite read the text
// up to its terminating zero.
struct Statement {
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  }
  ~Statement() { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt = nullptr;
};

// The column order is a contract: SqliteSave binds by position from 1, and both loaders read
// SELECT * by position from 0. Moving or adding a column means changing all three.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS tracks (artist TEXT, album TEXT, album_artist TEXT, genre TEXT, title TEXT, "
    "file_name TEXT, duration INTEGER, year TEXT, track_no TEXT, bit_rate TEXT, play_count INTEGER, "
    "format TEXT, rating INTEGER, flags INTEGER, comment TEXT, picture_path TEXT, file_date REAL)";

// Rewrites the whole table in one transaction, durable as SQLite's defaults
// make it (rollback journal, full sync).
void SqliteSave(const QString& path, const TkvTrackList& list) {
  SqliteDb db(path);
  db.Exec(kCreateTable);
  // Without the explicit transaction each INSERT would commit, and sync, on its own. The DELETE
  // inside it keeps repeated saves from piling up rows: the table ends with one row per track.
  db.Exec("BEGIN");
  db.Exec("DELETE FROM tracks");
  {
    Statement insert(db.db, "INSERT INTO tracks VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    using T = TkvTrack;
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so the bytes must stay in
    // place until the row has been stepped. A null pointer would bind SQL NULL, so an empty view
    // with no data is bound as "" instead.
    auto text = [&](int column, const T& t, T::TextField field) {
      const QByteArrayView v = t.Utf8(field);
      sqlite3_bind_text(insert.stmt, column, v.data() ? v.data() : "", int(v.size()), SQLITE_STATIC);
    };
    for (int i = 0; i < list.Count(); ++i) {
      const T& t = *list.Get(i);
      text(1, t, T::txArtist);
      text(2, t, T::txAlbum);
      text(3, t, T::txAlbumArtist);
      text(4, t, T::txGenre);
      text(5, t, T::txTitle);
      text(6, t, T::txFileName);
      sqlite3_bind_int(insert.stmt, 7, t.Duration());
      text(8, t, T::txYear);
      text(9, t, T::txTrackNo);
      text(10, t, T::txBitRate);
      sqlite3_bind_int(insert.stmt, 11, t.PlayCount());
      text(12, t, T::txFormat);
      sqlite3_bind_int(insert.stmt, 13, t.Rating());
      sqlite3_bind_int(insert.stmt, 14, t.Flags());
      text(15, t, T::txComment);
      text(16, t, T::txPicturePath);
      sqlite3_bind_double(insert.stmt, 17, t.FileDate());
      // An INSERT returns no rows, so success is SQLITE_DONE, not SQLITE_ROW.
      if (sqlite3_step(insert.stmt) != SQLITE_DONE) std::abort();
      // Reset readies the statement for the next row but keeps the old bindings. That does no harm
      // because each pass binds all 17 parameters again.
      sqlite3_reset(insert.stmt);
    }
  }
  db.Exec("COMMIT");
}

QString ColumnText(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form. The
  // pointer lasts only until the next step, and fromUtf8 makes the copy that outlives it.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
}

// What a database-backed library holds: a record of strings per row.
struct DbRecord {
  QString artist, album, albumArtist, genre, title, fileName, year, trackNo, bitRate, format, comment,
      picturePath;
  qint32 duration = 0, playCount = 0;
  quint16 flags = 0;
  quint8 rating = 0;
  double fileDate = 0;
};

// Opening and closing the database fall within the timed work. The records go back through a
// shared pointer, so MedianMs frees them after its clock has stopped.
std::shared_ptr<std::vector<DbRecord>> SqliteLoadRecords(const QString& path) {
  auto records = std::make_shared<std::vector<DbRecord>>();
  SqliteDb db(path);
  Statement select(db.db, "SELECT * FROM tracks");
  sqlite3_stmt* s = select.stmt;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // The reference holds only for this row: the next emplace_back may reallocate the vector.
    DbRecord& r = records->emplace_back();
    r.artist = ColumnText(s, 0);
    r.album = ColumnText(s, 1);
    r.albumArtist = ColumnText(s, 2);
    r.genre = ColumnText(s, 3);
    r.title = ColumnText(s, 4);
    r.fileName = ColumnText(s, 5);
    r.duration = sqlite3_column_int(s, 6);
    r.year = ColumnText(s, 7);
    r.trackNo = ColumnText(s, 8);
    r.bitRate = ColumnText(s, 9);
    r.playCount = sqlite3_column_int(s, 10);
    r.format = ColumnText(s, 11);
    r.rating = quint8(sqlite3_column_int(s, 12));
    r.flags = quint16(sqlite3_column_int(s, 13));
    r.comment = ColumnText(s, 14);
    r.picturePath = ColumnText(s, 15);
    r.fileDate = sqlite3_column_double(s, 16);
  }
  return records;
}

// The rows straight into tracks of a list, through the tracks' setters.
std::shared_ptr<TkvTrackList> SqliteLoadTracks(const QString& path) {
  auto list = std::make_shared<TkvTrackList>();
  SqliteDb db(path);
  Statement select(db.db, "SELECT * FROM tracks");
  sqlite3_stmt* s = select.stmt;
  list->BeginUpdate();
  while (sqlite3_step(s) == SQLITE_ROW) {
    TkvTrack* t = list->AddNew();
    t->SetArtist(ColumnText(s, 0));
    t->SetAlbum(ColumnText(s, 1));
    t->SetAlbumArtist(ColumnText(s, 2));
    t->SetGenre(ColumnText(s, 3));
    t->SetTitle(ColumnText(s, 4));
    t->SetFileName(ColumnText(s, 5));
    t->SetDuration(sqlite3_column_int(s, 6));
    t->SetYear(ColumnText(s, 7));
    t->SetTrackNo(ColumnText(s, 8));
    t->SetBitRate(ColumnText(s, 9));
    t->SetPlayCount(sqlite3_column_int(s, 10));
    t->SetFormat(ColumnText(s, 11));
    t->SetRating(sqlite3_column_int(s, 12));
    t->SetFlags(quint16(sqlite3_column_int(s, 13)));
    t->SetComment(ColumnText(s, 14));
    t->SetPicturePath(ColumnText(s, 15));
    t->SetFileDate(sqlite3_column_double(s, 16));
  }
  list->EndUpdate();
  return list;
}

// ---------------------------------------------------------------------------
// Memory

long ResidentBytes() {
  // The first two numbers in statm are the total and the resident size, both in pages. 25,000
  // pages of 4,096 bytes make 102,400,000 bytes. If the file can't be read the result is 0.
  long size = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes in allocated blocks of the malloc heap. Unlike the resident size, this leaves out freed
// memory the allocator still holds.
size_t HeapInUse() { return mallinfo2().uordblks; }

// atMost sets the direction of the goal, and equality meets it: 12x against at most 10x is MISSED,
// 3.4x against at least 3x is met. The verdict is only printed and does not change the exit code.
void Print(const char* what, double value, const char* unit, double goal, bool atMost) {
  const bool met = atMost ? value <= goal : value >= goal;
  std::printf("  %-44s %9.2f%-3s  goal %s %.0f%s  %s\n", what, value, unit, atMost ? "<=" : ">=", goal, unit,
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir work(QDir::tempPath() + QLatin1String("/kivo-bench-XXXXXX"));
  if (!work.isValid()) return 2;
  // Nothing of the user's: the program home and settings go to the temp folder.
  const QByteArray base = QFile::encodeName(work.path());
  // Set before the application object and the first list exist, so that code reading these
  // variables later finds the temporary folders.
  qputenv("KIVO_HOME", base + "/home");
  qputenv("XDG_CONFIG_HOME", base + "/config");
  qputenv("XDG_DATA_HOME", base + "/data");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  const QString listFile = work.path() + QLatin1String("/Library.kvd");
  const QString copyFile = work.path() + QLatin1String("/Copy.kvd");
  const QString dbFile = work.path() + QLatin1String("/library.sqlite");

  // Build the library, save it, and fill the database; then free it all so
  // the memory figure starts from a clean heap.
  size_t textBytes = 0;
  {
    TkvTrackList list;
    Generate(list);
    list.SetListFile(listFile);
    list.SetModified(true);
    list.SaveToFile();
    SqliteSave(dbFile, list);
  }
  // Freed memory can stay resident in the allocator. The load below would then reuse those pages
  // and its growth would look too small, so they go back to the system first.
  malloc_trim(0);

  // Memory first, before the other runs leave a used heap behind.
  long residentPerTrack = 0;
  long heapPerTrack = 0;
  {
    const QByteArray warm = ReadWhole(listFile);  // the file in the page cache, not in the figure
    benchmark::DoNotOptimize(warm.size());
  }
  malloc_trim(0);
  const long rss0 = ResidentBytes();
  const size_t heap0 = HeapInUse();
  {
    TkvTrackList loaded;
    loaded.SetListFile(listFile);
    loaded.LoadFromFile();
    // The per-track figures divide by kTracks, so a short load would make them meaningless; the
    // run ends here instead.
    if (loaded.Count() != kTracks) {
      std::fprintf(stderr, "loaded %d tracks, expected %d\n", loaded.Count(), kTracks);
      return 1;
    }
    // Drops what loading allocated and freed again, so the second resident reading counts mainly
    // what the list keeps.
    malloc_trim(0);
    const long rss1 = ResidentBytes();
    const size_t heap1 = HeapInUse();
    textBytes = TextBytes(loaded);
    // A growth of 30,000,000 bytes with 20,000,000 of text gives 100 bytes a track. The cast to
    // long keeps the subtraction signed, so a small growth gives a negative figure, not a huge
    // one.
    residentPerTrack = (rss1 - rss0 - long(textBytes)) / kTracks;
    heapPerTrack = (long(heap1) - long(heap0) - long(textBytes)) / kTracks;
  }
  const qint64 fileSize = QFileInfo(listFile).size();
  // Kept for the write floor, which thus writes exactly the bytes of the saved list file.
  const QByteArray fileBytes = ReadWhole(listFile);

  const double touchMs = MedianMs(kRuns, nullptr, [&] {
    benchmark::DoNotOptimize(TouchEveryByte(listFile));
    return std::shared_ptr<void>();
  });
  const double readMs = MedianMs(kRuns, nullptr, [&] {
    auto data = std::make_shared<QByteArray>(ReadWhole(listFile));
    benchmark::DoNotOptimize(data->size());
    return data;
  });
  const double loadMs = MedianMs(kRuns, nullptr, [&] {
    auto list = std::make_shared<TkvTrackList>();
    list->SetListFile(listFile);
    list->LoadFromFile();
    return list;
  });
  // The shared_ptr<void> that MedianMs holds still runs the record vector's own destructor, since
  // the pointer remembers the type it was made with.
  const double sqliteLoadMs = MedianMs(kRuns, nullptr, [&] { return SqliteLoadRecords(dbFile); });
  const double sqliteTracksMs = MedianMs(3, nullptr, [&] { return SqliteLoadTracks(dbFile); });

  TkvTrackList saved;
  saved.SetListFile(listFile);
  saved.LoadFromFile();
  if (saved.Count() != kTracks) {
    std::fprintf(stderr, "the list file loaded %d tracks, not %d\n", saved.Count(), kTracks);
    return 1;
  }
  saved.SetListFile(QString());
  // Removing the copy untimed before each run makes every write create a new file.
  const double writeMs = MedianMs(
      kRuns, [&] { QFile::remove(copyFile); },
      [&] {
        WriteAndSync(copyFile, fileBytes);
        return std::shared_ptr<void>();
      });
  // The list takes over this path only now, after the raw writes have finished with it.
  saved.SetListFile(copyFile);
  const double saveMs = MedianMs(
      kRuns, [&] { saved.SetModified(true); },
      [&] {
        saved.SaveToFile();
        return std::shared_ptr<void>();
      });
  const double sqliteSaveMs = MedianMs(3, nullptr, [&] {
    SqliteSave(dbFile, saved);
    return std::shared_ptr<void>();
  });
  saved.SetListFile(QString());

  std::printf("Library of %d tracks: list file %.1f MB, texts %.1f bytes a track\n", kTracks, fileSize / 1e6,
              double(textBytes) / kTracks);
  std::printf("Median of %d runs (SQLite into tracks and SQLite save: 3):\n", kRuns);
  std::printf("  %-44s %9.1f ms\n", "look at every byte of the mapped file (floor)", touchMs);
  std::printf("  %-44s %9.1f ms\n", "read the file into a new buffer", readMs);
  std::printf("  %-44s %9.1f ms\n", "load (LoadFromFile)", loadMs);
  std::printf("  %-44s %9.1f ms\n", "SQLite SELECT * into QString records", sqliteLoadMs);
  std::printf("  %-44s %9.1f ms\n", "SQLite SELECT * into tracks (setters)", sqliteTracksMs);
  std::printf("  %-44s %9.1f ms\n", "write the bytes to a new file + fsync (floor)", writeMs);
  std::printf("  %-44s %9.1f ms\n", "save (SaveToFile)", saveMs);
  std::printf("  %-44s %9.1f ms\n", "SQLite rewrite of the table (one transaction)", sqliteSaveMs);
  std::printf("\nRatios and goals:\n");
  Print("load / looking at every byte", loadMs / touchMs, "x", kFloorGoal, true);
  Print("load / reading into a new buffer", loadMs / readMs, "x", kFloorGoal, true);
  // Here the quotient is turned round, SQLite's time over ours, so larger is better and the goal
  // is a minimum: 120 ms against 30 ms is 4x.
  Print("load is Nx faster than SQLite (records)", sqliteLoadMs / loadMs, "x", kSqliteGoal, false);
  Print("load is Nx faster than SQLite (into tracks)", sqliteTracksMs / loadMs, "x", kSqliteGoal, false);
  Print("save / raw write + fsync", saveMs / writeMs, "x", kFloorGoal, true);
  Print("save is Nx faster than SQLite", sqliteSaveMs / saveMs, "x", kSqliteGoal, false);
  Print("resident bytes a track beyond the texts", double(residentPerTrack), " B", kBytesPerTrackGoal, true);
  // The heap figure has no goal, so it is printed directly and not through Print.
  std::printf("  %-44s %9ld B   (heap in use, for comparison)\n", "heap bytes a track beyond the texts",
              heapPerTrack);
  benchmark::Shutdown();
  return 0;
}
