/*
 * Tests the life of a TkvBaseForm, from its first show through hosting and file drops to its
 * deletion, using a subclass that records the calls it gets. Part of a show is finished later from
 * the event loop, so tests wait for FirstShowPending() to turn false before they rely on it. Forms
 * are also found on the Dispatcher's bus while they live, and a settings message sent to all makes
 * them follow the ShellDragDrop setting. That setting is shared by the whole process, so each test
 * that depends on it sets it first.
 */
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include "ControlsTest.h"
#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "support/TestEnv.h"
#include "ui/controls/BaseFrm.h"

namespace {

// Records calls so that a test can check how often a hook ran, not just that it did. Because a
// Q_OBJECT class is defined in a .cpp file, the generated .moc file has to be included at the end.
class TkvProbeForm : public TkvBaseForm {
  Q_OBJECT

 public:
  explicit TkvProbeForm(QWidget* parent = nullptr, bool acceptsFiles = false) : TkvBaseForm(parent) {
    SetAcceptsFiles(acceptsFiles);
  }
  void AfterShow() override { ++afterShows; }
  void ActivateView() override { ++activations; }
  // Appends, so files from repeated drops add up and a refused drop leaves the list as it was.
  void FilesDropped(const QStringList& files) override { dropped += files; }

  int afterShows = 0;
  int activations = 0;
  QStringList dropped;
};

// Shows the form and lets the step after the show run.
void ShowAndSettle(TkvBaseForm* form) {
  form->show();
  // ASSERT_TRUE returns from the function it stands in, without a value, which is why this helper
  // is void. On failure the calling test goes on.
  ASSERT_TRUE(QTest::qWaitFor([form] { return !form->FirstShowPending(); }));
}

void SetShellDragDrop(bool on) {
  // The property is written before the message goes out, so that a form reading it in response
  // finds the new value.
  AppSettings().setProperty("ShellDragDrop", on);
  SendToAll(PM_SETTINGSCHANGED);
}

// Drags one real file over the form from the file manager and drops it;
// returns whether the form took the drag.
bool DropFile(QWidget* form, const QString& path) {
  // The events keep only a pointer to this object, so it has to outlive both of them.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(path)});
  EXPECT_TRUE(data.hasFormat(QStringLiteral("text/uri-list")));
  const QPoint at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form, &enter);
  // Sent even when the drag was refused, which lets the callers check that nothing reaches
  // FilesDropped in that case.
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form, &drop);
  return enter.isAccepted();
}

}  // namespace

TEST(BaseFormTest, RefusesToCloseBeforeTheFirstShowHasFinished) {
  auto form = std::make_unique<TkvProbeForm>();
  // The unique_ptr owns the form here. Left on, the attribute would have the form delete itself on
  // closing as well.
  form->setAttribute(Qt::WA_DeleteOnClose, false);
  form->show();
  EXPECT_TRUE(form->FirstShowPending());
  // The event loop has not run since show(), so the step after the show is still outstanding and
  // close() has to return false.
  EXPECT_FALSE(form->close());
  EXPECT_TRUE(form->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->FirstShowPending(); }));
  EXPECT_EQ(form->afterShows, 1);
  EXPECT_TRUE(form->close());
}

TEST(BaseFormTest, AfterShowRunsAfterEveryShow) {
  auto form = std::make_unique<TkvProbeForm>();
  form->setAttribute(Qt::WA_DeleteOnClose, false);
  ShowAndSettle(form.get());
  form->hide();
  form->show();
  // FirstShowPending() covers the first show only, so the second is awaited through the counter,
  // which goes from 1 to 2.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->afterShows == 2; }));
}

TEST(BaseFormTest, ClosedIsFreed) {
  QPointer<TkvProbeForm> form = std::make_unique<TkvProbeForm>().release();  // freed on close
  ShowAndSettle(form);
  EXPECT_TRUE(form->close());
  // Closing only queues the deletion, and no event loop is running to carry it out, so it is run
  // by hand. The QPointer then turns null by itself.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
}

TEST(BaseFormTest, OnTheBusForExactlyItsLifetime) {
  // The later counts are compared with this one, so the test does not need an empty bus.
  const int before = Dispatcher().Count();
  {
    auto form = std::make_unique<TkvProbeForm>();
    EXPECT_GE(Dispatcher().IndexOf(form.get()), 0);
    EXPECT_EQ(Dispatcher().Count(), before + 1);
    // Sends the polish event at once, without a show, to the fully built object. While a base
    // constructor runs, virtual calls still answer for the base class.
    form->ensurePolished();
    // Under its own class name once its constructors have run.
    EXPECT_TRUE(Dispatcher().Names().contains(QStringLiteral("TkvProbeForm")));
  }
  EXPECT_EQ(Dispatcher().Count(), before);
  EXPECT_FALSE(Dispatcher().Names().contains(QStringLiteral("TkvProbeForm")));
}

TEST(BaseFormTest, HostedFormIsAChildAtTheHostsOrigin) {
  auto host = kvtest::MakeWindow();
  kvtest::ShowWindow(host.get());
  // The host owns the form as its parent. The QPointer only watches it.
  QPointer<TkvProbeForm> form = CreateHostedForm<TkvProbeForm>(host.get());
  EXPECT_EQ(form->parentWidget(), host.get());
  EXPECT_FALSE(form->isWindow());
  EXPECT_EQ(form->pos(), QPoint(0, 0));
  EXPECT_TRUE(form->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->FirstShowPending(); }));

  // The host reaches the view through its interface.
  IkvBaseForm* view = qobject_cast<IkvBaseForm*>(form.data());
  ASSERT_NE(view, nullptr);
  view->ActivateView();
  EXPECT_EQ(form->activations, 1);

  // Taken out of the host it becomes a window; put into another it is a child
  // at 0, 0 again, and still on the bus.
  auto other = kvtest::MakeWindow();
  form->setParent(nullptr);
  EXPECT_TRUE(form->isWindow());
  // Moves the form off the origin, so that finding it at 0, 0 afterwards proves that the new
  // parent reset the position.
  form->move(30, 30);
  form->setParent(other.get());
  EXPECT_FALSE(form->isWindow());
  EXPECT_EQ(form->pos(), QPoint(0, 0));
  EXPECT_GE(Dispatcher().IndexOf(form.data()), 0);
  // Deleting a widget deletes its children, so the form survives only if it really left this host.
  host.reset();
  EXPECT_FALSE(form.isNull());  // now the other host's
}

TEST(BaseFormTest, DropsNeedAcceptsFilesAndTheSetting) {
  const QString file = kvtest::FreshFolder() + QStringLiteral("/song.mp3");
  ASSERT_TRUE(kvtest::WriteBytes(file, QByteArray("ID3")));
  struct Case {
    const char* name;
    bool acceptsFiles;
    bool shellDragDrop;
    bool accepted;
  } cases[] = {
      {"accepts files, setting on", true, true, true},
      {"accepts files, setting off", true, false, false},
      {"no files, setting on", false, true, false},
      {"no files, setting off", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the form exists, so this checks the value a new form starts with. The next test
    // changes it under living forms.
    SetShellDragDrop(c.shellDragDrop);
    auto form = std::make_unique<TkvProbeForm>(nullptr, c.acceptsFiles);
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    ShowAndSettle(form.get());
    EXPECT_EQ(form->acceptDrops(), c.accepted);
    EXPECT_EQ(DropFile(form.get(), file), c.accepted);
    EXPECT_EQ(form->dropped, c.accepted ? QStringList{file} : QStringList{});
  }
}

TEST(BaseFormTest, TheSettingIsFollowedWhenItChanges) {
  const QString file = kvtest::FreshFolder() + QStringLiteral("/song.mp3");
  ASSERT_TRUE(kvtest::WriteBytes(file, QByteArray("ID3")));
  SetShellDragDrop(true);
  TkvProbeForm taker(nullptr, true);
  TkvProbeForm refuser(nullptr, false);
  // These forms are never shown, so the polishing a show would bring is asked for here.
  taker.ensurePolished();
  refuser.ensurePolished();
  EXPECT_TRUE(DropFile(&taker, file));
  SetShellDragDrop(false);
  EXPECT_FALSE(DropFile(&taker, file));
  SetShellDragDrop(true);
  EXPECT_TRUE(DropFile(&taker, file));
  EXPECT_FALSE(DropFile(&refuser, file));
  // Three drops were tried on this form, and the one made while the setting was off must have
  // added nothing.
  EXPECT_EQ(taker.dropped.size(), 2);
}

#include "BaseForm_test.moc"
