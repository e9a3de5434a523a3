// The CDDB client against a real CDDB server on 127.0.0.1 (the protocol's
// cddb.cgi interface, served by a script): the query and read it sends, exact,
// several and no matches, server errors, a server that never answers, and
// titles sent in Latin-1 and in UTF-8.
#include "encoder/CDDBConnect.h"

#include <QFile>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "support/CddbServer.h"
#include "support/TestEnv.h"

// GoogleTest finds this printer through the namespace of QString, the global one, so it has to
// stay outside the unnamed namespace; without it failures would not show the text readably.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Disc id, number of tracks, the start of each of the three tracks in frames, and the length in
// seconds, in the order of the CDDB query command.
const QString Query = QStringLiteral("2a02d803 3 150 20000 40000 1234");
const QString DiscId = QStringLiteral("2a02d803");

// One path for all tests here, which is why SetUp removes the file.
QString MessageLog() { return kvtest::TempRoot() + QStringLiteral("/messages.log"); }

// The boxes shown, as the message log holds them.
QStringList Boxes() { return kvtest::ReadTextFile(MessageLog()).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// Builds the line expected in the log: kind, tab, then the text after the same marker replacement
// that a real box gets, with line breaks written as backslash and n.
QString Box(TkvMessageKind kind, const QString& text) {
  QString line = MessageKindName(kind) + QLatin1Char('\t') + MessageBoxText(text);
  return line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

// Gives a test its own server process and its own client. The client works asynchronously, so a
// test adds discs, sets the server's mode if needed, and then lets RunLookup turn the event loop
// until the client reports the end.
class CddbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(MessageLog());
    // A fresh folder means that no disc or recorded request of an earlier test is left.
    server = std::make_unique<kvtest::CddbServer>(kvtest::FreshFolder());
    ASSERT_TRUE(server->Running());
    cddb.SetServer(server->Url());
    cddb.SetDiscInfo(Query);
  }

  // Writes a record in the xmcd form, with titles numbered from TTITLE0, and registers it under
  // category and disc id. The defaults match Query; inexact marks the disc as a near match, so the
  // server can offer it under a different id.
  void AddAlbum(const QString& dtitle, const QStringList& titles, const QString& encoding = "utf-8",
                const QString& category = "rock", const QString& discId = DiscId, bool inexact = false) {
    QStringList record = {"# xmcd", "#", "DISCID=" + discId, "DTITLE=" + dtitle, "DYEAR=1999"};
    for (int i = 0; i < titles.size(); ++i) record << QStringLiteral("TTITLE%1=%2").arg(i).arg(titles[i]);
    record << "EXTD=" << "PLAYORDER=";
    server->AddDisc(category, discId, dtitle, record, encoding, inexact);
  }

  // Runs a lookup to its end; the answer, or -1 when none came in time.
  int RunLookup(int timeoutMs = 10000) {
    // The spy is connected before the lookup starts, so a signal sent early would be counted too.
    QSignalSpy finished(&cddb, &TCDDBConnect::LookupFinished);
    cddb.Lookup();
    // Nothing is waited for inside the call.
    EXPECT_EQ(finished.count(), 0);
    if (!kvtest::WaitFor([&] { return finished.count() > 0; }, timeoutMs)) return -1;
    // The signal has to come exactly once for a lookup, or a caller would handle the same result
    // twice.
    EXPECT_EQ(finished.count(), 1);
    return finished.first().first().toBool() ? 1 : 0;
  }

  std::unique_ptr<kvtest::CddbServer> server;
  TCDDBConnect cddb;
};

TEST_F(CddbTest, AnExactMatchIsReadAndParsed) {
  AddAlbum("The Artist / The Album", {"First", "Second", "Third"});
  ASSERT_EQ(RunLookup(), 1);
  // This is the code of the last answer, the one to the read; 210 means that the record follows.
  EXPECT_EQ(cddb.StatusCode(), 210);
  EXPECT_EQ(cddb.Artist(), "The Artist");
  EXPECT_EQ(cddb.Album(), "The Album");
  EXPECT_EQ(cddb.Category(), "rock");
  EXPECT_EQ(cddb.TrackTitles(), QStringList({"First", "Second", "Third"}));
  EXPECT_TRUE(Boxes().isEmpty());
  // The query string with "+" for blanks, not encoded again, and the hello.
  const QString hello = "&hello=KivoUser+Unknown+Kivo+1.0&proto=4";
  // A lookup takes two requests: the query yields the category, which the read then needs together
  // with the disc id.
  EXPECT_EQ(server->Requests(), QStringList({"/~cddb/cddb.cgi?cmd=cddb+query+2a02d803+3+150+20000+40000+1234" + hello,
                                             "/~cddb/cddb.cgi?cmd=cddb+read+rock+2a02d803" + hello}));
}

TEST_F(CddbTest, ServerAddressMayEndInASlash) {
  AddAlbum("A / B", {"One"});
  // The path starts with a slash as well, so simply joining the two would give "//~cddb".
  cddb.SetServer(server->Url() + "/");
  ASSERT_EQ(RunLookup(), 1);
  EXPECT_EQ(cddb.TrackTitles(), QStringList({"One"}));
}

TEST_F(CddbTest, RedirectsAreFollowed) {
  AddAlbum("A / B", {"One"});
  cddb.SetServer(server->Url() + "/moved");
  ASSERT_EQ(RunLookup(), 1);
  EXPECT_EQ(cddb.TrackTitles(), QStringList({"One"}));
  // The first request went to the moved address; titles arriving all the same shows that the
  // redirect was followed.
  EXPECT_TRUE(server->Requests().first().startsWith("/moved/~cddb/cddb.cgi?cmd=cddb+query+"));
}

TEST_F(CddbTest, TheProxyCarriesTheRequests) {
  AddAlbum("A / B", {"One"});
  // A host that does not exist: only the proxy can answer for it.
  cddb.SetServer("http://cddb.invalid");
  cddb.SetProxyServer("127.0.0.1");
  cddb.SetProxyPort(server->Url().section(':', -1).toInt());
  ASSERT_EQ(RunLookup(), 1);
  EXPECT_EQ(cddb.TrackTitles(), QStringList({"One"}));
  // A proxy is sent the full address instead of just the path, so this form shows that the request
  // really went through it.
  EXPECT_TRUE(server->Requests().first().startsWith("http://cddb.invalid/~cddb/cddb.cgi?cmd=cddb+query+"))
      << server->Requests().first().toStdString();
}

TEST_F(CddbTest, TitlesInLatin1AndUtf8ReadRight) {
  for (const char* encoding : {"latin-1", "utf-8"}) {
    SCOPED_TRACE(encoding);
    // Replaces the server from SetUp, and the client has to be given the new address as well.
    server = std::make_unique<kvtest::CddbServer>(kvtest::FreshFolder(encoding));
    cddb.SetServer(server->Url());
    AddAlbum(QStringLiteral("Motörhead / Café Olé"), {QStringLiteral("Ça ira"), QStringLiteral("Über alles")},
             encoding);
    ASSERT_EQ(RunLookup(), 1);
    EXPECT_EQ(cddb.Artist(), QStringLiteral("Motörhead"));
    EXPECT_EQ(cddb.Album(), QStringLiteral("Café Olé"));
    EXPECT_EQ(cddb.TrackTitles(), QStringList({QStringLiteral("Ça ira"), QStringLiteral("Über alles")}));
  }
}

// In Latin-1 "é" is the single byte E9, which is not valid UTF-8 at the end of a text; in UTF-8 it
// is C3 A9. The bytes can therefore settle the question where the named charset is wrong or
// missing.
TEST_F(CddbTest, DecodingFollowsTheBytesAndTheNamedCharset) {
  const QByteArray latin1 = QStringLiteral("Café").toLatin1();
  const QByteArray utf8 = QStringLiteral("Café").toUtf8();
  EXPECT_EQ(TCDDBConnect::DecodeAnswer(latin1, "text/plain"), QStringLiteral("Café"));
  EXPECT_EQ(TCDDBConnect::DecodeAnswer(utf8, "text/plain"), QStringLiteral("Café"));
  // A server that says Latin-1 but sends UTF-8.
  EXPECT_EQ(TCDDBConnect::DecodeAnswer(utf8, "text/plain; charset=ISO-8859-1"), QStringLiteral("Café"));
  EXPECT_EQ(TCDDBConnect::DecodeAnswer(latin1, "text/plain; charset=utf-8"), QStringLiteral("Café"));
}

// Without a slash DTITLE serves as both artist and album, and a slash within a track title is left
// alone. In the last case the escaped backslash becomes one backslash, while the escapes for line
// break and tab become blanks.
TEST_F(CddbTest, RecordsAreParsedAsTheirLinesSay) {
  struct Case {
    QStringList lines;
    QString artist, album;
    QStringList titles;
  };
  const Case cases[] = {
      {{"DTITLE=A / B", "TTITLE0=X"}, "A", "B", {"X"}},
      {{"DTITLE=Compilation", "TTITLE0=X / Y"}, "Compilation", "Compilation", {"X / Y"}},
      // Numbering stops at the first missing or empty title.
      {{"DTITLE=A/B", "TTITLE0=One", "TTITLE1=Two", "TTITLE3=Four"}, "A", "B", {"One", "Two"}},
      {{"DTITLE=A/B", "TTITLE0=One", "TTITLE1=", "TTITLE2=Three"}, "A", "B", {"One"}},
      // A long value goes on over lines of the same key.
      {{"DTITLE=Long Artist / Long", "DTITLE= Album", "TTITLE0=Part ", "TTITLE0=one"},
       "Long Artist",
       "Long Album",
       {"Part one"}},
      // Escapes of the record format; comments; the end mark.
      {{"# TTITLE0=no", "DTITLE=A\\\\B / C\\nD", "TTITLE0=Tab\\there", ".", "TTITLE1=after the end"},
       "A\\B",
       "C D",
       {"Tab here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.join(" | ").toStdString());
    // All cases go through the same client, so a record must replace the one before it: after
    // "One" and "Two", the next case may leave only "One".
    cddb.ParseRecord(c.lines);
    EXPECT_EQ(cddb.Artist(), c.artist);
    EXPECT_EQ(cddb.Album(), c.album);
    EXPECT_EQ(cddb.TrackTitles(), c.titles);
  }
}

TEST_F(CddbTest, SeveralMatchesAreOfferedAndTheChosenOneIsRead) {
  // The ids differ from the one in Query and the discs are marked inexact, so the server has a
  // list to offer instead of one answer.
  AddAlbum("First Artist / First Album", {"a1"}, "utf-8", "rock", "11111111", true);
  AddAlbum("Second Artist / Second Album", {"b1", "b2"}, "utf-8", "jazz", "22222222", true);
  AddAlbum("Third Artist / Third Album", {"c1"}, "utf-8", "misc", "33333333", true);
  QStringList offered;
  // The chooser gets the titles and a function that takes the index of the chosen one, counted
  // from 0, or -1 to cancel. The lookup stays open until that function is called.
  cddb.SetMatchChooser([&](const QStringList& entries, std::function<void(int)> choose) {
    offered = entries;
    // Chosen later, from the event loop, as a person chooses.
    QTimer::singleShot(50, [choose] { choose(1); });
  });
  ASSERT_EQ(RunLookup(), 1);
  EXPECT_EQ(offered,
            QStringList({"First Artist / First Album", "Second Artist / Second Album", "Third Artist / Third Album"}));
  EXPECT_EQ(cddb.Category(), "jazz");
  EXPECT_EQ(cddb.Artist(), "Second Artist");
  EXPECT_EQ(cddb.TrackTitles(), QStringList({"b1", "b2"}));
  // Category and id of the read come from the chosen entry; the id is 22222222, not the one that
  // was asked for.
  EXPECT_TRUE(server->Requests().last().startsWith("/~cddb/cddb.cgi?cmd=cddb+read+jazz+22222222&"));
}

TEST_F(CddbTest, SeveralExactMatchesAreOfferedToo) {
  // Both albums have the same disc id and differ only in category, which is how one query can have
  // two exact matches.
  AddAlbum("Artist / Edition one", {"x"}, "utf-8", "rock");
  AddAlbum("Artist / Edition two", {"y"}, "utf-8", "blues");
  cddb.SetMatchChooser([](const QStringList& entries, std::function<void(int)> choose) {
    EXPECT_EQ(entries.size(), 2);
    // Answers while the chooser is still running, unlike the timer in the test before, so the
    // client has to cope with both.
    choose(1);
  });
  ASSERT_EQ(RunLookup(), 1);
  EXPECT_EQ(cddb.Category(), "blues");
  EXPECT_EQ(cddb.Album(), "Edition two");
}

TEST_F(CddbTest, CancellingTheChoiceLeavesEverythingEmpty) {
  for (int i = 0; i < 3; ++i)
    AddAlbum(QStringLiteral("Artist %1 / Album").arg(i), {"t"}, "utf-8", "rock", QStringLiteral("0000000%1").arg(i),
             true);
  int offered = 0;
  cddb.SetMatchChooser([&](const QStringList& entries, std::function<void(int)> choose) {
    offered = int(entries.size());
    // Cancelling still finishes the lookup, with false as its result, so the caller is not left
    // waiting.
    choose(-1);
  });
  ASSERT_EQ(RunLookup(), 0);
  EXPECT_EQ(offered, 3);
  EXPECT_EQ(cddb.Artist(), "");
  EXPECT_EQ(cddb.Category(), "");
  EXPECT_TRUE(cddb.TrackTitles().isEmpty());
  EXPECT_TRUE(Boxes().isEmpty());
  // Only the query was sent; without a choice there is nothing to read.
  EXPECT_EQ(server->Requests().size(), 1);
}

TEST_F(CddbTest, NoMatchWarns) {
  AddAlbum("Other / Disc", {"x"}, "utf-8", "rock", "99999999");
  ASSERT_EQ(RunLookup(), 0);
  // The code for "no match"; it is an ordinary answer, so the box is a warning and not an error.
  EXPECT_EQ(cddb.StatusCode(), 202);
  EXPECT_EQ(Boxes(), QStringList({Box(TkvMessageKind::Warning,
                                      "This disc isn't listed in de FreeDB database... Sorry about that!")}));
}

// Both answers arrive over a working connection but are not what the protocol allows, so the box
// quotes them. The quoted text leaves out the start of the answer, where the status code would be,
// which is why the second one begins in the middle of a tag.
TEST_F(CddbTest, ServerFailuresAreReported) {
  struct Case {
    const char* mode;
    QString box;
  };
  const Case cases[] = {
      {"cddb-error", Box(TkvMessageKind::Error, "CDDB returned unexpected response - Server error.")},
      {"garbage", Box(TkvMessageKind::Error, "CDDB returned unexpected response - l>Service moved</html>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The log is appended to, so it is removed for each mode to leave just the one box to compare.
    QFile::remove(MessageLog());
    server->SetMode(c.mode);
    ASSERT_EQ(RunLookup(), 0);
    EXPECT_EQ(Boxes(), QStringList({c.box}));
    EXPECT_EQ(cddb.Artist(), "");
  }
}

TEST_F(CddbTest, AnHttpErrorIsAConnectionFailure) {
  server->SetMode("http-error");
  ASSERT_EQ(RunLookup(), 0);
  const QStringList boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1);
  // Only the start is compared, because the rest is the network library's own wording; the next
  // check looks for the server's reason in it.
  EXPECT_TRUE(boxes[0].startsWith(
      Box(TkvMessageKind::Error, "Unable to connect to the CDDB server\r\n\r\nReturned error: ")))
      << boxes[0].toStdString();
  EXPECT_TRUE(boxes[0].contains("Internal Server Error")) << boxes[0].toStdString();
}

TEST_F(CddbTest, NoServerIsAConnectionFailure) {
  // The client still has the old address, so the connection is refused at once rather than timing
  // out.
  server.reset();  // nothing listens on its port now
  ASSERT_EQ(RunLookup(), 0);
  const QStringList boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0].contains("Unable to connect to the CDDB server") && boxes[0].contains("refused"))
      << boxes[0].toStdString();
}

TEST_F(CddbTest, AServerThatNeverAnswersTimesOutWhileTheLoopRuns) {
  server->SetMode("hang");
  // In milliseconds; the box gives whole seconds, so 1500 is reported as 2.
  cddb.SetTimeout(1500);
  // The event loop goes on while the server says nothing.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(50);
  // The wait of ten seconds is well above the client's own limit, so a result of 0 comes from the
  // client's timeout, while -1 would mean that it never gave up.
  ASSERT_EQ(RunLookup(10000), 0);
  // About 30 ticks fit into 1500 ms at 50 ms each; asking for more than 5 leaves room for a slow
  // machine, but fails if the client blocks the loop.
  EXPECT_GT(ticks, 5);
  EXPECT_EQ(Boxes(), QStringList({Box(TkvMessageKind::Error,
                                      "Unable to connect to the CDDB server\r\n\r\nReturned error: The server did not "
                                      "answer within 2 seconds")}));
}

TEST_F(CddbTest, AFailedReadAfterAMatchShowsNothing) {
  AddAlbum("A / B", {"x"});
  // The query still finds the disc and only the read is refused, with code 401.
  server->SetMode("read-missing");
  ASSERT_EQ(RunLookup(), 0);
  EXPECT_EQ(cddb.StatusCode(), 401);
  EXPECT_EQ(server->Requests().size(), 2);
  EXPECT_TRUE(Boxes().isEmpty());
  EXPECT_EQ(cddb.Artist(), "");
  // The category was known from the match, but is cleared as well, so a failed lookup leaves no
  // half-filled result.
  EXPECT_EQ(cddb.Category(), "");
}

TEST_F(CddbTest, CancelEndsALookupQuietly) {
  server->SetMode("hang");
  QSignalSpy finished(&cddb, &TCDDBConnect::LookupFinished);
  cddb.Lookup();
  // Waits until the request has reached the server, so that Cancel meets a lookup that is really
  // under way.
  ASSERT_TRUE(kvtest::WaitFor([&] { return server->Requests().size() == 1; }));
  cddb.Cancel();
  // Checked without running the event loop: Cancel sends the signal itself before it returns.
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.first().first().toBool());
  EXPECT_FALSE(cddb.Busy());
  // Gives the abandoned request time to report its end, which must not lead to a second signal or
  // a box.
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(Boxes().isEmpty());
}

TEST_F(CddbTest, ServerProxyAndTimeoutAreSettings) {
  // A new object rather than the fixture's client, whose server address has already been changed
  // in SetUp.
  TCDDBConnect defaults;
  EXPECT_EQ(defaults.Server(), TCDDBConnect::DefaultServer);
  EXPECT_EQ(defaults.ProxyServer(), "");
  EXPECT_EQ(defaults.ProxyPort(), 0);
  TCDDBConnect saved;
  saved.SetServer("http://cddb.example.org");
  saved.SetProxyServer("proxy.example.org");
  saved.SetProxyPort(3128);
  saved.SetTimeout(5000);
  SaveProperties(&saved, TCDDBConnect::SettingsSection);
  // A third object, so the values checked below can only have come from the store.
  TCDDBConnect loaded;
  loaded.LoadSettings();
  EXPECT_EQ(loaded.Server(), "http://cddb.example.org");
  EXPECT_EQ(loaded.ProxyServer(), "proxy.example.org");
  EXPECT_EQ(loaded.ProxyPort(), 3128);
  EXPECT_EQ(loaded.Timeout(), 5000);
}

}  // namespace
