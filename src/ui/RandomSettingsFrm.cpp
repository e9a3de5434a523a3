/*
 * Lets the user choose how files are picked at random, with a combo box of tickable items for the
 * ratings. The controls hold no settings of their own: LoadControls copies them from the file
 * provider, and each change by the user is written straight back to it. The m_loading flag
 * separates the two directions, so that filling the controls does not count as a user's change. A
 * provider-changed message loads the controls again, which keeps the panel in step with changes
 * made elsewhere.
 */
#include "ui/RandomSettingsFrm.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QStylePainter>
#include <QVBoxLayout>

#include "audio/NewFileProvider_kv.h"

// --- TkvCheckComboBox ---------------------------------------------------------

TkvCheckComboBox::TkvCheckComboBox(QWidget* parent) : QComboBox(parent) {
  // AddCheckItem casts the model back to QStandardItemModel, so this box must keep a model of that
  // type.
  setModel(new QStandardItemModel(this));  // owned by this box
  // Two filters are needed because mouse events arrive at the view's viewport, while key presses
  // arrive at the view itself. A view set later would have neither.
  view()->viewport()->installEventFilter(this);
  view()->installEventFilter(this);
}

void TkvCheckComboBox::SetEmptyText(const QString& text) {
  m_emptyText = text;
  UpdateDescription();
}

void TkvCheckComboBox::AddCheckItem(const QString& text) {
  auto* item = new QStandardItem(text);  // owned by the model
  // Leaving out the selectable flag means that an item can be ticked but not selected as the box's
  // single choice.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
  static_cast<QStandardItemModel*>(model())->appendRow(item);
  UpdateDescription();
}

bool TkvCheckComboBox::Checked(int index) const {
  return itemData(index, Qt::CheckStateRole).toInt() == Qt::Checked;
}

void TkvCheckComboBox::SetChecked(int index, bool checked) {
  setItemData(index, checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
  UpdateDescription();
  // The closed box paints the ticked names rather than the current item, so it has to be repainted
  // after a change of ticks.
  update();
}

// Joins the ticked items in row order: with rows A, B and C and ticks on A and C the result is "A,
// C". Without ticks it is the empty text.
QString TkvCheckComboBox::DisplayText() const {
  QStringList names;
  for (int i = 0; i < count(); ++i)
    if (Checked(i)) names << itemText(i);
  return names.isEmpty() ? m_emptyText : names.join(QStringLiteral(", "));
}

void TkvCheckComboBox::UpdateDescription() { setAccessibleDescription(DisplayText()); }

void TkvCheckComboBox::Toggle(int index) {
  // A click beside the items gives an invalid model index, whose row is -1, and ends here.
  if (index < 0 || index >= count()) return;
  SetChecked(index, !Checked(index));
  // Sent only from here, for a change by the user. SetChecked stays silent, so code can set ticks
  // without triggering the handler.
  emit CheckedChanged(index);
}

bool TkvCheckComboBox::eventFilter(QObject* watched, QEvent* event) {
  // A click or Space on an item ticks it; the list stays open for the next.
  if (watched == view()->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    Toggle(view()->indexAt(mouse->position().toPoint()).row());
    // Consuming the release keeps it from the combo box's normal handling, which would choose the
    // item and close the list.
    return true;
  }
  if (watched == view() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    Toggle(view()->currentIndex().row());
    return true;
  }
  return QComboBox::eventFilter(watched, event);
}

void TkvCheckComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  // Replaces the current item's text, which initStyleOption has just filled in, with the summary
  // of the ticks.
  option.currentText = DisplayText();
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// --- TkvRandomSettingsForm ---------------------------------------------------

TkvRandomSettingsForm::TkvRandomSettingsForm(QWidget* parent)
    : TkvSettingsPanelForm(parent, QStringLiteral("Random settings"), QLatin1String(RandomSettingsCommand),
                           {QLatin1String(EqualizerCommand), QLatin1String(CompressorCommand),
                            QLatin1String(CrossFaderCommand), QLatin1String(PlayerControlsCommand)}) {
  setWindowTitle(QStringLiteral("Random Settings"));
  auto* column = new QVBoxLayout(Content());  // owned by the content widget
  SetPanelMargins(column);

  QGroupBox* general = PanelGroup(QStringLiteral(" General "), Content());
  chbRandom = PanelCheckBox(QStringLiteral("Play files in random order"), general);
  general->layout()->addWidget(chbRandom);
  column->addWidget(general);

  QGroupBox* library = PanelGroup(QStringLiteral(" Music Library "), Content());
  auto* grid = new QGridLayout;  // owned by the group's layout below
  lblDBRandomMode = new QLabel(QStringLiteral("&Mode:"), library);
  cbDBRandomMode = new QComboBox(library);
  // The order matters: the index is cast to and from TkvRandomMode, so the entries must follow the
  // values of that enumeration.
  cbDBRandomMode->addItems({QStringLiteral("Normal random mode"), QStringLiteral("Rated random mode")});
  cbDBRandomMode->setAccessibleName(QStringLiteral("Mode"));
  lblDBRandomMode->setBuddy(cbDBRandomMode);
  lblDBRandomRatings = new QLabel(QStringLiteral("R&atings:"), library);
  cbDBRandomRatings = new TkvCheckComboBox(library);
  cbDBRandomRatings->setObjectName(QStringLiteral("cbDBRandomRatings"));
  for (int rating = rtOutstanding; rating <= rtTerrible; ++rating)
    cbDBRandomRatings->AddCheckItem(RatingName(TkvRatingType(rating)));
  cbDBRandomRatings->SetEmptyText(QStringLiteral("No ratings selected"));
  cbDBRandomRatings->setAccessibleName(QStringLiteral("Ratings"));
  lblDBRandomRatings->setBuddy(cbDBRandomRatings);
  grid->addWidget(lblDBRandomMode, 0, 0);
  grid->addWidget(cbDBRandomMode, 0, 1);
  grid->addWidget(lblDBRandomRatings, 1, 0);
  grid->addWidget(cbDBRandomRatings, 1, 1);
  grid->setColumnStretch(1, 1);
  // The cast is there because addLayout is not part of QLayout. It relies on PanelGroup giving its
  // group a vertical box layout.
  static_cast<QVBoxLayout*>(library->layout())->addLayout(grid);
  auto* help = new QLabel(QStringLiteral("Choose between the standard random behaviour or the more advanced rated mode"),
                          library);
  help->setWordWrap(true);
  library->layout()->addWidget(help);
  column->addWidget(library);

  QGroupBox* queue = PanelGroup(QStringLiteral(" Queue "), Content());
  chbQueueRandom = PanelCheckBox(QStringLiteral("Play Queue in random order"), queue);
  queue->layout()->addWidget(chbQueueRandom);
  column->addWidget(queue);

  chbRandom->setObjectName(QStringLiteral("chbRandom"));
  cbDBRandomMode->setObjectName(QStringLiteral("cbDBRandomMode"));
  chbQueueRandom->setObjectName(QStringLiteral("chbQueueRandom"));

  connect(chbRandom, &QCheckBox::toggled, this, &TkvRandomSettingsForm::RandomClicked);
  connect(cbDBRandomMode, &QComboBox::currentIndexChanged, this, &TkvRandomSettingsForm::ModeChosen);
  connect(cbDBRandomRatings, &TkvCheckComboBox::CheckedChanged, this, &TkvRandomSettingsForm::RatingsChanged);
  connect(chbQueueRandom, &QCheckBox::toggled, this, &TkvRandomSettingsForm::QueueRandomClicked);
  // The signals are already connected at this point, so the first load depends on m_loading to
  // avoid writing the values back.
  LoadControls();
}

void TkvRandomSettingsForm::LoadControls() {
  const TkvNewFileProvider& provider = NewFileProvider();
  // Setting a check box or the mode below can emit its change signal at once. The handlers then
  // see this flag and leave the provider alone.
  m_loading = true;
  chbRandom->setChecked(provider.RandomPlay());
  cbDBRandomMode->setCurrentIndex(int(provider.DBRandomMode()));
  for (int i = 0; i < cbDBRandomRatings->count(); ++i)
    cbDBRandomRatings->SetChecked(i, provider.DBRandomRatings().Contains(TkvRatingType(i + 1)));
  chbQueueRandom->setChecked(provider.QueueRandom());
  m_loading = false;
  // Called explicitly because controls that already had the loaded values emit no signal, and
  // their handlers would not have updated the enabled states.
  UpdateEnabled();
}

void TkvRandomSettingsForm::UpdateEnabled() {
  const bool random = chbRandom->isChecked();
  cbDBRandomMode->setEnabled(random);
  lblDBRandomMode->setEnabled(random);
  // The ratings count only in rated mode with random play on. With random play off, both the mode
  // and the ratings are disabled, whatever mode is selected; the queue's check box is independent
  // of this.
  const bool rated = random && cbDBRandomMode->currentIndex() == TkvNewFileProvider::rmRated;
  cbDBRandomRatings->setEnabled(rated);
  lblDBRandomRatings->setEnabled(rated);
}

void TkvRandomSettingsForm::RandomClicked(bool checked) {
  UpdateEnabled();
  if (!m_loading) NewFileProvider().SetRandomPlay(checked);
}

void TkvRandomSettingsForm::ModeChosen(int index) {
  UpdateEnabled();
  // The index is -1 when the combo box has no current item, which is not a valid mode to store.
  if (!m_loading && index >= 0) NewFileProvider().SetDBRandomMode(TkvNewFileProvider::TkvRandomMode(index));
}

void TkvRandomSettingsForm::RatingsChanged() {
  if (m_loading) return;
  // The set is rebuilt from all rows rather than changed by one rating. Row i stands for rating
  // value i + 1, as in LoadControls, so ticks on rows 0 and 2 store the ratings 1 and 3.
  TkvRatingTypes ratings;
  for (int i = 0; i < cbDBRandomRatings->count(); ++i)
    if (cbDBRandomRatings->Checked(i)) ratings.Include(TkvRatingType(i + 1));
  NewFileProvider().SetDBRandomRatings(ratings);
}

void TkvRandomSettingsForm::QueueRandomClicked(bool checked) {
  if (!m_loading) NewFileProvider().SetQueueRandom(checked);
}

void TkvRandomSettingsForm::WndProc(TkvMessage& message) {
  if (message.Msg == PM_PROVIDERCHANGED) LoadControls();
  // The base class receives every message, including the one handled above.
  TkvSettingsPanelForm::WndProc(message);
}
