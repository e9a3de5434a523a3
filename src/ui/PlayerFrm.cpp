/*
 * Builds the main player panel in code and keeps it in step with the player. Notices from the
 * player arrive in WndProc and update labels, sliders and button marks; clicks, keys and menus go
 * the other way, straight to the player. Settings are not copied here: they are read from the
 * player's properties by name each time. The one exception is the graphic display, where
 * m_targetDisplay holds the choice while a fade runs and DisplayFaded stores it afterwards. The
 * controls must exist before settings are applied, because the later steps use their pointers
 * unchecked.
 */
#include "ui/PlayerFrm.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStringTokenizer>
#include <QTimerEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <type_traits>

#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Helpers_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "ui/CommandsDM.h"
#include "ui/Graphics_kv.h"
#include "ui/controls/kvAccessible.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/Visualisation_kv.h"
#include "ui/controls/kvControls.h"
#include "ui/pictures/Pictures_kv.h"

namespace {

constexpr TColor kFrameColor = RGBColor(0x7F, 0x9D, 0xB9);
constexpr TColor kMainTop = RGBColor(0xD0, 0xDC, 0xE6);
constexpr TColor kMainBottom = RGBColor(0xF4, 0xF7, 0xFA);
constexpr TColor kStripColor = RGBColor(0xC0, 0xC0, 0xC0);
const QColor kValueColor(0x3A, 0x53, 0x69);
const QColor kCaptionColor(0x80, 0x40, 0x40);
const QColor kDisplayBack(0xF8, 0xFA, 0xFC);
const QColor kSpectrumBack(Qt::black);
// The strip height is shared by PaintMain, PaintButtonStrip and the placing of pnlButtons; the 18
// pixel buttons have to fit in it.
constexpr int kButtonStrip = 20;
constexpr int kValuePixels = 11;
constexpr int kCaptionPixels = 9;

const QString kDisplayHint = QStringLiteral("Graphic Display (left-click to change, right-click for more options)");

// Sizes are in pixels because the labels sit in fixed pixel rectangles; a point size would grow
// with the screen's resolution and be cut off.
QFont PixelFont(const QFont& base, int pixels, bool bold = false) {
  // "Tahoma" stands for the desktop's sans-serif face at the same size.
  QFont font(base);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Labels draw their text with WindowText and push buttons with ButtonText, so setting both roles
// lets one helper serve either kind.
void SetTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

// A label of the display frame: fixed size, no accelerator, its own colour.
template <class L>
L* FrameLabel(QWidget* parent, const char* name, const QString& text, const QRect& bounds, int pixels,
              const QColor& color, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* label = new L(parent);  // owned by parent
  label->setObjectName(QLatin1String(name));
  // Plain text and no buddy: an "&" in a name is a letter, never a mark.
  label->setTextFormat(Qt::PlainText);
  // Auto-size goes off before the geometry and text are set, so that a text cannot change the
  // fixed bounds. The branch is compiled just for TkvLabel, since a plain QLabel has no such
  // method.
  if constexpr (std::is_same_v<L, TkvLabel>) label->SetAutoSize(false);
  label->setGeometry(bounds);
  label->setFont(PixelFont(label->font(), pixels));
  label->setAlignment(align);
  SetTextColor(label, color);
  label->setText(text);
  return label;
}

// Keys that act on a control that is not a button: Space and Enter.
bool IsActivationKey(const QEvent* event) {
  // The type is tested first because the cast below is valid for key events alone.
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The release counts, not the press, so a user can still back out by moving off the control;
// eventFilter checks the position for that.
bool IsLeftClick(const QEvent* event) {
  return event->type() == QEvent::MouseButtonRelease &&
         static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
}

// Reads a player property by name. A bool comes back as 0 or 1, and a misspelt name gives 0
// without any error, so names must match the player's properties exactly.
int PlayerSetting(const char* name) { return Player().property(name).toInt(); }

// The first line of a file list whose type the program plays, or empty.
QString FirstSupportedFile(const QString& list) {
  // The list is split lazily and the loop ends at the first match, so a long list is not cut up in
  // full. For "a.b.mp3" the suffix is "mp3" and IsSupported gets ".mp3".
  for (QStringView line : QStringTokenizer(list, u'\n'))
    if (IsSupported(QLatin1Char('.') + QFileInfo(line.toString()).suffix())) return line.toString();
  return QString();
}

// The first character moved to the end.
QString Rotated(const QString& text) { return text.isEmpty() ? text : text.mid(1) + text.at(0); }

}  // namespace

TkvPlayerForm::TkvPlayerForm(QWidget* parent) : TkvBaseForm(parent) {
  SetAcceptsFiles(true);
  setFixedSize(FormWidth, MainHeight + 1);
  m_totalTime = QStringLiteral("0:00");
  m_playedTime = QStringLiteral("0:00");
  m_remainingTime = QStringLiteral("-0:00");

  pnlMain = new TkvPanel(this);  // owned by the form
  pnlMain->setObjectName(QStringLiteral("pnlMain"));
  pnlMain->setGeometry((FormWidth - MainWidth) / 2, 0, MainWidth, MainHeight);
  pnlMain->SetOnPaint([this](TkvPanel*, QPainter& painter) { PaintMain(painter); });

  // These calls fill in the control pointers. Everything from ApplyAllDisplaySettings on
  // dereferences them, so the creation steps stay in front.
  CreateDisplayFrame();
  CreateDisplayArea();
  CreateSliders();
  CreateButtons();
  CreateDisplayCommands();

  ApplyAllDisplaySettings();
  // The target starts equal to the stored setting, so SelectDisplay just fades that display in and
  // no switch is begun. With no display stored, both stay hidden.
  m_targetDisplay = PlayerSetting("GraphicDisplay");
  SelectDisplay(m_targetDisplay);
  SetSliderQuietly(slVolume, Player().Volume());
  SetEngineMarks();
  // setChecked does not emit clicked, so showing the stored state does not run the command.
  cbSmartVolume->setChecked(Player().SmartVolume());
  // Fills the labels with the current track, so the panel is right even if no PM_TRACKCHANGED
  // follows.
  ShowTrackInfo();
}

TkvPlayerForm::~TkvPlayerForm() = default;

void TkvPlayerForm::CreateDisplayFrame() {
  pnlDisplay = new TkvPanel(pnlMain);  // owned by pnlMain
  pnlDisplay->setObjectName(QStringLiteral("pnlDisplay"));
  // The label rectangles below and the lines drawn in PaintDisplayFrame share these measures: rows
  // start at y 1, 19 and 37, with lines at 18 and 36. Move one and the other has to follow.
  pnlDisplay->setGeometry(5, 5, 259, 55);
  pnlDisplay->SetOnPaint([this](TkvPanel*, QPainter& painter) { PaintDisplayFrame(painter); });

  lblArtistL = FrameLabel<TkvLabel>(pnlDisplay, "lblArtistL", QStringLiteral("Artist"), QRect(4, 1, 34, 17),
                                    kCaptionPixels, kCaptionColor);
  lblArtist = FrameLabel<QLabel>(pnlDisplay, "lblArtist", QString(), QRect(40, 1, 215, 17), kValuePixels, kValueColor);
  lblTitleL = FrameLabel<TkvLabel>(pnlDisplay, "lblTitleL", QStringLiteral("Title"), QRect(4, 19, 34, 17),
                                   kCaptionPixels, kCaptionColor);
  lblTitle = FrameLabel<QLabel>(pnlDisplay, "lblTitle", QString(), QRect(40, 19, 215, 17), kValuePixels, kValueColor);

  // The two figures are right-aligned so that they end beside their unit label whatever their
  // number of digits.
  const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
  lblKbps = FrameLabel<TkvLabel>(pnlDisplay, "lblKbps", QString(), QRect(2, 37, 30, 17), kValuePixels, kValueColor, right);
  lblKbpsL = FrameLabel<TkvLabel>(pnlDisplay, "lblKbpsL", QStringLiteral("Kbps"), QRect(34, 37, 24, 17),
                                  kCaptionPixels, kCaptionColor);
  lblKhz = FrameLabel<TkvLabel>(pnlDisplay, "lblKhz", QString(), QRect(61, 37, 30, 17), kValuePixels, kValueColor, right);
  lblKhzL = FrameLabel<TkvLabel>(pnlDisplay, "lblKhzL", QStringLiteral("Khz"), QRect(93, 37, 20, 17), kCaptionPixels,
                                 kCaptionColor);
  lblTime = FrameLabel<TkvLabel>(pnlDisplay, "lblTime", QStringLiteral("Time"), QRect(116, 37, 70, 17), kValuePixels,
                                 kValueColor, Qt::AlignCenter);
  lblTime->setFont(PixelFont(lblTime->font(), kValuePixels, true));
  lblTime->setToolTip(QStringLiteral("Time Played (right-click for more options)"));
  // A screen reader reads the time itself; the hint says what it is.
  lblTime->setAccessibleDescription(lblTime->toolTip());
  lblTime->setCursor(Qt::PointingHandCursor);
  // A label takes neither focus nor clicks by itself. The focus policy and the event filter
  // together make this one work like a button, by mouse and by keyboard.
  lblTime->setFocusPolicy(Qt::StrongFocus);
  lblTime->installEventFilter(this);
  lblFormat = FrameLabel<TkvLabel>(pnlDisplay, "lblFormat", QStringLiteral("Format"), QRect(189, 37, 67, 17),
                                   kValuePixels, Qt::red, Qt::AlignCenter);
}

void TkvPlayerForm::CreateDisplayArea() {
  pnlSpectrum = new TkvPanel(pnlMain);  // owned by pnlMain
  pnlSpectrum->setObjectName(QStringLiteral("pnlSpectrum"));
  pnlSpectrum->setGeometry(5, 64, 94, 20);
  pnlSpectrum->setToolTip(QStringLiteral("Graphic Display (left-click to change)"));
  pnlSpectrum->setAccessibleName(QStringLiteral("Graphic Display"));
  pnlSpectrum->setAccessibleDescription(pnlSpectrum->toolTip());
  pnlSpectrum->setFocusPolicy(Qt::StrongFocus);
  // The plain black area is what remains in view when no display is chosen, with lblStatus on it
  // during a slider drag.
  pnlSpectrum->SetOnPaint([](TkvPanel* sender, QPainter& painter) { painter.fillRect(sender->rect(), kSpectrumBack); });
  pnlSpectrum->installEventFilter(this);

  lblStatus = new TkvLabel(pnlSpectrum);  // owned by pnlSpectrum
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  lblStatus->SetAutoSize(false);
  lblStatus->setGeometry(pnlSpectrum->rect());
  lblStatus->setAlignment(Qt::AlignCenter);
  lblStatus->setFont(PixelFont(lblStatus->font(), kValuePixels, true));
  SetTextColor(lblStatus, Qt::white);
  lblStatus->setToolTip(QStringLiteral("Time Played"));
  // The label covers the whole panel and so gets the clicks meant for it; the filter treats both
  // alike.
  lblStatus->installEventFilter(this);

  // The two displays are siblings of pnlSpectrum, not children. They lie over it with the same
  // geometry and hide its status text until they are dimmed or faded out.
  kvAnalyzer = new TkvAnalyzer(pnlMain);  // owned by pnlMain
  kvAnalyzer->setObjectName(QStringLiteral("kvAnalyzer"));
  kvVUMeter = new TkvVUMeter(pnlMain);  // owned by pnlMain
  kvVUMeter->setObjectName(QStringLiteral("kvVUMeter"));
  for (TkvBaseVisualisation* display : {static_cast<TkvBaseVisualisation*>(kvAnalyzer),
                                        static_cast<TkvBaseVisualisation*>(kvVUMeter)}) {
    display->setGeometry(pnlSpectrum->geometry());
    // Both start hidden, disabled and fully transparent; SelectDisplay later brings in the stored
    // one.
    display->setVisible(false);
    display->setEnabled(false);
    display->SetFadeSpeed(FadeSpeed);
    display->SetAlphaValue(0);
    display->setToolTip(kDisplayHint);
    display->setAccessibleDescription(kDisplayHint);
    display->setCursor(Qt::PointingHandCursor);
    QPalette palette = display->palette();
    palette.setColor(display->backgroundRole(), kSpectrumBack);
    display->setPalette(palette);
    display->SetOnNeedData([this](TkvBaseVisualisation* sender) { DisplayNeedsData(sender); });
    display->SetOnDrawBackground([this](TkvBaseVisualisation* sender, QPainter& painter,
                                        TkvBaseVisualisation::TkvBackgroundKind kind) {
      DrawDisplayBackground(sender, painter, kind);
    });
    // The fade ends inside the display's paint; the switch runs after it.
    display->SetOnAfterFade([this](TkvBaseVisualisation* sender) {
      // The queued call is dropped if the form goes first. The displays live as long as pnlMain,
      // so the captured sender is still there when the call runs.
      QMetaObject::invokeMethod(this, [this, sender] { DisplayFaded(sender); }, Qt::QueuedConnection);
    });
    display->installEventFilter(this);
    // Raised above pnlSpectrum, which would otherwise be free to cover them if the stacking order
    // changed.
    display->raise();
  }

}

void TkvPlayerForm::CreateSliders() {
  // The volume and position sliders: 0 to max, named by their hint.
  auto slider = [this](const char* name, const QRect& bounds, int max, const QString& hint) {
    // Shared by the volume and position sliders. slSmartVol is built apart because it only shows a
    // value and takes no input.
    auto* control = new TkvSlider(pnlMain);  // owned by pnlMain
    control->setObjectName(QLatin1String(name));
    control->setGeometry(bounds);
    control->SetMin(0);
    control->SetMax(max);
    control->setToolTip(hint);
    control->setAccessibleName(hint);
    control->SetColor(QColor(0xE8, 0xEE, 0xF4));
    control->SetColorBorder(ToQColor(kFrameColor));
    return control;
  };

  imgVolume = new QLabel(pnlMain);  // owned by pnlMain
  imgVolume->setObjectName(QStringLiteral("imgVolume"));
  imgVolume->setGeometry(106, 66, 16, 16);
  imgVolume->setCursor(Qt::PointingHandCursor);
  imgVolume->setToolTip(QStringLiteral("Mute, click to mute the volume"));
  imgVolume->setAccessibleName(QStringLiteral("Mute"));
  imgVolume->setAccessibleDescription(imgVolume->toolTip());
  imgVolume->setFocusPolicy(Qt::StrongFocus);
  imgVolume->installEventFilter(this);
  lblVolume = FrameLabel<TkvLabel>(pnlMain, "lblVolume", QStringLiteral(" Volume "), QRect(123, 66, 56, 16),
                                   kValuePixels, kValueColor);
  slVolume = slider("slVolume", QRect(180, 69, 84, 10), 100, QStringLiteral("Volume"));
  // The tracking flag tells a step of a running drag from a final value; VolumeChanged treats the
  // two differently.
  connect(slVolume, &TkvSlider::Change, this, [this](TkvSlider*, int p, bool tracking) { VolumeChanged(p, tracking); });

  QAction& smart = Commands().actSmartVolume;
  cbSmartVolume = new QCheckBox(StripAccelerator(smart.text()), pnlMain);  // owned by pnlMain
  cbSmartVolume->setObjectName(QStringLiteral("cbSmartVolume"));
  cbSmartVolume->setGeometry(5, 87, 100, 15);
  cbSmartVolume->setFont(PixelFont(cbSmartVolume->font(), kValuePixels));
  SetTextColor(cbSmartVolume, kValueColor);
  cbSmartVolume->setToolTip(smart.toolTip());
  // The box runs the command; its mark follows the command's.
  connect(cbSmartVolume, &QCheckBox::clicked, this, [this, &smart] {
    // Qt has already flipped the box when clicked arrives. It is set back to the command's state
    // first, so if the command does not change, the box does not show a state that never came
    // about.
    cbSmartVolume->setChecked(smart.isChecked());
    smart.trigger();
  });
  // The changed signal reports later changes only, so the present state is copied once by hand.
  cbSmartVolume->setEnabled(smart.isEnabled());
  // This signal also covers changes made elsewhere, such as from a menu. setChecked does not emit
  // clicked, so there is no loop back into the command.
  connect(&smart, &QAction::changed, this, [this, &smart] {
    cbSmartVolume->setChecked(smart.isChecked());
    cbSmartVolume->setEnabled(smart.isEnabled());
  });

  slSmartVol = new TkvSlider(pnlMain);  // owned by pnlMain
  slSmartVol->setObjectName(QStringLiteral("slSmartVol"));
  slSmartVol->setGeometry(5, 103, 94, 4);
  slSmartVol->SetThumbSize(4);
  slSmartVol->SetMin(0);
  slSmartVol->SetMax(SmartVolMax);
  // A gauge, not a control: ShowPosition moves it to the current gain, and the user can neither
  // drag it nor tab to it.
  slSmartVol->SetReadOnly(true);
  slSmartVol->setFocusPolicy(Qt::NoFocus);
  slSmartVol->SetColor(QColor(0xE8, 0xEE, 0xF4));
  slSmartVol->SetColorBorder(NoneColor());
  // The same red goes to the normal, hot and pressed states, fill and border, so the marker does
  // not react to the mouse as a usable thumb would.
  for (auto set : {&TkvThumbButton::SetColor, &TkvThumbButton::SetColorHot, &TkvThumbButton::SetColorDown,
                   &TkvThumbButton::SetColorBorder, &TkvThumbButton::SetColorHotBorder,
                   &TkvThumbButton::SetColorDownBorder})
    (slSmartVol->Thumb()->*set)(Qt::red);
  slSmartVol->Thumb()->SetShowGrip(false);
  slSmartVol->setAccessibleName(QStringLiteral("Smart volume gain"));

  imgPosition = new QLabel(pnlMain);  // owned by pnlMain
  imgPosition->setObjectName(QStringLiteral("imgPosition"));
  imgPosition->setGeometry(106, 87, 16, 16);
  {
    // A track with a marker on it: where in the song the player is.
    QPixmap picture(16 * devicePixelRatio(), 16 * devicePixelRatio());
    picture.setDevicePixelRatio(devicePixelRatio());
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kValueColor, 1.5));
    painter.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
    painter.setBrush(Qt::red);
    painter.setPen(QPen(kValueColor, 1));
    painter.drawEllipse(QPointF(9, 8), 3, 3);
    imgPosition->setPixmap(picture);
  }
  lblPosition = FrameLabel<TkvLabel>(pnlMain, "lblPosition", QStringLiteral(" Position "), QRect(123, 87, 56, 16),
                                     kValuePixels, kValueColor);
  // The maximum of 0 is a placeholder until ShowTrackInfo sets the length of the track.
  slPosition = slider("slPosition", QRect(180, 90, 84, 10), 0, QStringLiteral("Position"));
  connect(slPosition, &TkvSlider::Change, this,
          [this](TkvSlider*, int p, bool tracking) { PositionChanged(p, tracking); });
  // Comes last because it needs imgVolume.
  UpdateVolumeImage();
}

void TkvPlayerForm::CreateButtons() {
  pnlButtons = new TkvPanel(pnlMain);  // owned by pnlMain
  pnlButtons->setObjectName(QStringLiteral("pnlButtons"));
  // One pixel lower than the strip itself, so the bottom line of the frame that PaintMain draws
  // stays uncovered.
  pnlButtons->setGeometry((MainWidth - 100) / 2, MainHeight - kButtonStrip, 100, kButtonStrip - 1);
  // The strip's gradient goes on under the buttons.
  pnlButtons->SetOnPaint([this](TkvPanel* sender, QPainter& painter) {
    // PaintButtonStrip works in pnlMain's coordinates. Shifting the origin back by this panel's
    // position makes both gradients meet without a seam.
    painter.translate(-sender->pos());
    PaintButtonStrip(painter);
  });

  // One row for each button. Button points to the form's field that receives the new control, and
  // Operation is the player method a click calls.
  struct ButtonRow {
    TkvTextSpeedButton** Button;
    const char* Name;
    const char* Caption;
    int FontHeight;
    const char* Hint;
    const char* Spoken;
    bool Toggles;
    void (TkvPlayer::*Operation)();
  };
  const ButtonRow rows[] = {
      {&sbBack, "sbBack", "9", 15, "Play previous next", "Back", false, &TkvPlayer::Previous},
      {&sbPlay, "sbPlay", "4", 20, "Start or restart playback", "Play", true, &TkvPlayer::Play},
      {&sbPause, "sbPause", ";", 19, "Pause playback", "Pause", true, &TkvPlayer::Pause},
      {&sbStop, "sbStop", "<", 16, "Stop playback", "Stop", false, &TkvPlayer::Stop},
      {&sbNext, "sbNext", ":", 15, "Play next track", "Next", false, &TkvPlayer::Next},
  };
  // The buttons are 18 wide in steps of 20: x runs 1, 21, 41, 61, 81, and the last ends at 99
  // within the panel's 100.
  int x = 1;
  for (const ButtonRow& row : rows) {
    auto* button = new TkvTextSpeedButton(pnlButtons);  // owned by pnlButtons
    *row.Button = button;
    button->setObjectName(QLatin1String(row.Name));
    button->setGeometry(x, 1, 18, 18);
    x += 20;
    // The captions are characters that Webdings draws as symbols. Read aloud, a "4" would mean
    // nothing, so each button gets a spoken name as well.
    QFont font(QStringLiteral("Webdings"));
    font.setPixelSize(row.FontHeight);
    button->setFont(font);
    SetTextColor(button, Qt::gray);
    button->SetCaption(QLatin1String(row.Caption));
    button->setToolTip(QLatin1String(row.Hint));
    button->setAccessibleName(QLatin1String(row.Spoken));
    button->setAccessibleDescription(QLatin1String(row.Hint));
    // Only Play and Pause can stay marked; SetEngineMarks sets those marks from the player's
    // state.
    button->SetCanToggle(row.Toggles);
    button->SetFontColorToggled(QColor(0x00, 0xFF, 0x00));
    button->SetRoundBorder(true);
    button->SetLeftMargin(0);
    button->SetColor(NoneColor());
    button->SetColorBorder(NoneColor());
    button->SetColorHot(NoneColor());
    button->SetColorHotBorder(Qt::white);
    button->SetColorDown(NoneColor());
    button->SetColorDownBorder(Qt::gray);
    // The method pointer is copied into the lambda, because the table is local and gone by the
    // time of a click.
    connect(button, &TkvTextSpeedButton::Clicked, this, [operation = row.Operation] { (Player().*operation)(); });
  }
}

// ---------------------------------------------------------------------------
// Display commands

QMenu* TkvPlayerForm::AddValueMenu(const QString& name, const QString& caption, const char* property,
                                   const QStringList& valueNames, const QStringList& captions) {
  // The menus have no parent widget; m_menus owns them and they live as long as the form. Other
  // menus merely refer to them through their menuAction.
  m_menus.push_back(std::make_unique<QMenu>(caption));
  QMenu* menu = m_menus.back().get();
  menu->setObjectName(name);
  menu->menuAction()->setObjectName(name);
  // An entry's index is the value that is stored, so the captions must stand in the order of the
  // player's values. valueNames needs at least as many entries as captions.
  for (int value = 0; value < captions.size(); ++value) {
    auto* action = new QAction(captions[value], menu);  // owned by the menu
    action->setObjectName(valueNames[value]);
    action->setCheckable(true);
    action->setData(value);
    // UpdateDisplayCommands finds the setting to compare through this property, and the value
    // through the action's data.
    action->setProperty("setting", QByteArray(property));
    // The lambda keeps the bare pointer to the property name, so callers must pass a string that
    // outlives the form; the calls here pass literals.
    connect(action, &QAction::triggered, this, [this, property, value] { SetDisplayValue(property, value); });
    m_valueCommands.append(action);
    menu->addAction(action);
  }
  return menu;
}

QAction* TkvPlayerForm::AddToggle(QAction& action, const QString& name, const QString& caption, const char* property) {
  action.setText(caption);
  action.setObjectName(name);
  action.setCheckable(true);
  action.setProperty("setting", QByteArray(property));
  // The new value is the opposite of the player's setting, not the action's own mark, which Qt has
  // already flipped by now. With the setting at 1 this stores 0.
  connect(&action, &QAction::triggered, this, [this, property] { SetDisplayValue(property, !PlayerSetting(property)); });
  return &action;
}

void TkvPlayerForm::CreateDisplayCommands() {
  // Used for both the peak and the bar fall-off menu, which therefore offer the same five steps in
  // the same order.
  const QStringList speeds = {QStringLiteral("&Fast"), QStringLiteral("&Higher"), QStringLiteral("&Normal"),
                              QStringLiteral("&Lower"), QStringLiteral("&Slow")};
  QMenu* display = AddValueMenu(QStringLiteral("actGraphicDisplay"), QStringLiteral("&Display mode"), "GraphicDisplay",
                                {QStringLiteral("act_gdNone"), QStringLiteral("act_gdSpectrum"),
                                 QStringLiteral("act_gdVUMeter")},
                                {QStringLiteral("&None"), QStringLiteral("&Spectrum Analyzer"),
                                 QStringLiteral("&VU Meter")});
  // Sets "None" apart from the two real displays. The separator is not in m_valueCommands, so the
  // loop over the values does not meet it.
  display->insertSeparator(display->actions().at(1));
  AddValueMenu(QStringLiteral("actSpectrumMode"), QStringLiteral("&Spectrum analyzer mode"), "SpectrumMode",
               {QStringLiteral("act_smDefault"), QStringLiteral("act_smFire"), QStringLiteral("act_smCeiling"),
                QStringLiteral("act_smKitt"), QStringLiteral("act_smDynaColor")},
               {QStringLiteral("&Default"), QStringLiteral("&Fireworks"), QStringLiteral("&Ceiling"),
                QStringLiteral("&Kitt"), QStringLiteral("D&ynaColor")});
  AddToggle(actPeakHold, QStringLiteral("actPeakHold"), QStringLiteral("Show &Peaks"), "PeakHold");
  AddValueMenu(QStringLiteral("actPeakHoldTime"), QStringLiteral("&Peakhold time"), "PeakHoldTime",
               {QStringLiteral("act_phShort"), QStringLiteral("act_phShorter"), QStringLiteral("act_phNormal"),
                QStringLiteral("act_phLonger"), QStringLiteral("act_phLong")},
               {QStringLiteral("&Short"), QStringLiteral("S&horter"), QStringLiteral("&Normal"),
                QStringLiteral("&Longer"), QStringLiteral("L&ong")});
  AddValueMenu(QStringLiteral("actPeakFallOffSpeed"), QStringLiteral("P&eak fall-off speed"), "PeakFallOff",
               {QStringLiteral("act_pfoFast"), QStringLiteral("act_pfoFaster"), QStringLiteral("act_pfoNormal"),
                QStringLiteral("act_pfoSlower"), QStringLiteral("act_pfoSlow")},
               speeds);
  AddToggle(actShowBars, QStringLiteral("actShowBars"), QStringLiteral("S&how bars"), "ShowBars");
  AddValueMenu(QStringLiteral("actBarColor"), QStringLiteral("&Bar color"), "BarColor",
               {QStringLiteral("act_bcDefault"), QStringLiteral("act_bcBlueish"), QStringLiteral("act_bcReddish"),
                QStringLiteral("act_bcGreenish"), QStringLiteral("act_bcBlue"), QStringLiteral("act_bcRed"),
                QStringLiteral("act_bcGreen")},
               {QStringLiteral("&Default"), QStringLiteral("&Blueish"), QStringLiteral("&Reddish"),
                QStringLiteral("&Greenish"), QStringLiteral("B&lue"), QStringLiteral("R&ed"),
                QStringLiteral("Gree&n")});
  AddValueMenu(QStringLiteral("actLevelFallOffSpeed"), QStringLiteral("Bar &fall-off speed"), "LevelFallOff",
               {QStringLiteral("act_lfoFast"), QStringLiteral("act_lfoFaster"), QStringLiteral("act_lfoNormal"),
                QStringLiteral("act_lfoSlower"), QStringLiteral("act_lfoSlow")},
               speeds);
  AddValueMenu(QStringLiteral("actBarWidth"), QStringLiteral("Bar &width"), "BarWidth",
               {QStringLiteral("act_bwOne"), QStringLiteral("act_bwTwo"), QStringLiteral("act_bwThree")},
               {QStringLiteral("&One"), QStringLiteral("&Two"), QStringLiteral("T&hree")});
  AddValueMenu(QStringLiteral("actBarSpace"), QStringLiteral("Bar spa&ce"), "BarSpace",
               {QStringLiteral("act_bspNone"), QStringLiteral("act_bspOne")},
               {QStringLiteral("&None"), QStringLiteral("&One")});

  pmuAnalyzer.setObjectName(QStringLiteral("pmuAnalyzer"));
  AddDisplayCommands(&pmuAnalyzer);
  // Each submenu refreshes itself when opened, since it can also be shown without the menu that
  // AddDisplayCommands connects.
  for (const auto& menu : m_menus)
    connect(menu.get(), &QMenu::aboutToShow, this, &TkvPlayerForm::UpdateDisplayCommands);
  // Has to wait until every command exists, because it looks them up by name and uses the results
  // without a null check.
  UpdateDisplayCommands();
}

// Fills a menu with the shared commands; it does not copy them, so a mark or a disabled state
// shows in each menu that holds them. The commands must have been created before, and the menu
// takes no ownership.
void TkvPlayerForm::AddDisplayCommands(QMenu* menu) {
  auto sub = [this](const char* name) { return DisplayCommand(QLatin1String(name)); };
  menu->addAction(sub("actGraphicDisplay"));
  menu->addSeparator();
  menu->addAction(sub("actSpectrumMode"));
  menu->addSeparator();
  menu->addAction(&actPeakHold);
  menu->addAction(sub("actPeakHoldTime"));
  menu->addAction(sub("actPeakFallOffSpeed"));
  menu->addSeparator();
  menu->addAction(&actShowBars);
  menu->addAction(sub("actBarColor"));
  menu->addAction(sub("actLevelFallOffSpeed"));
  menu->addAction(sub("actBarWidth"));
  menu->addAction(sub("actBarSpace"));
  connect(menu, &QMenu::aboutToShow, this, &TkvPlayerForm::UpdateDisplayCommands);
}

// Finds a toggle, a submenu or a single value by object name, in that order. Unknown names give
// nullptr; callers in this form rely on a hit, so renaming a command means changing its lookups
// too.
QAction* TkvPlayerForm::DisplayCommand(const QString& name) {
  if (name == actPeakHold.objectName()) return &actPeakHold;
  if (name == actShowBars.objectName()) return &actShowBars;
  for (const auto& menu : m_menus)
    if (menu->objectName() == name) return menu->menuAction();
  for (QAction* action : m_valueCommands)
    if (action->objectName() == name) return action;
  return nullptr;
}

// Brings marks and enabled states in line with the player's settings. It runs before a menu opens
// and after each change, so no command has to track its own state.
void TkvPlayerForm::UpdateDisplayCommands() {
  const int display = PlayerSetting("GraphicDisplay");
  const int mode = PlayerSetting("SpectrumMode");
  const bool spectrum = display == TkvPlayer::gdSpectrum;
  const bool level = display == TkvPlayer::gdVUMeter;
  const bool bars = PlayerSetting("ShowBars");
  const bool peaks = PlayerSetting("PeakHold");
  auto sub = [this](const char* name) { return DisplayCommand(QLatin1String(name)); };

  sub("actSpectrumMode")->setEnabled(spectrum);
  actShowBars.setEnabled(spectrum);
  // Reads the enabled state set on the line above, so the order of these two matters. The peak
  // commands further down depend on actPeakHold in the same way.
  sub("actBarColor")->setEnabled(actShowBars.isEnabled() && bars);
  // Width and space matter for bars and for peaks alike, so either one being shown is enough.
  sub("actBarWidth")->setEnabled(spectrum && (bars || peaks));
  sub("actBarSpace")->setEnabled(spectrum && (bars || peaks));
  sub("actLevelFallOffSpeed")->setEnabled((spectrum || level) && bars);
  // In the Kitt mode of the spectrum peaks are not offered, and the two peak submenus go with
  // them; the VU meter has them whatever the spectrum mode is.
  actPeakHold.setEnabled((spectrum && mode != TkvPlayer::smKitt) || level);
  sub("actPeakHoldTime")->setEnabled(actPeakHold.isEnabled() && peaks);
  sub("actPeakFallOffSpeed")->setEnabled(actPeakHold.isEnabled() && peaks);
  // The three plain colours go with the default mode alone. SetDisplayValue keeps the same rule by
  // leaving such a colour when another mode is picked.
  for (const char* solid : {"act_bcBlue", "act_bcRed", "act_bcGreen"})
    sub(solid)->setEnabled(mode == TkvPlayer::smDefault);

  actPeakHold.setChecked(peaks);
  actShowBars.setChecked(bars);
  // Choosing an entry makes Qt flip its mark, even off if it was the current one. Comparing every
  // value with its setting puts exactly the stored one back on.
  for (QAction* action : m_valueCommands)
    action->setChecked(PlayerSetting(action->property("setting").toByteArray().constData()) == action->data().toInt());
}

void TkvPlayerForm::SetDisplayValue(const char* property, int value) {
  // Compared by content, as equal literals need not share an address.
  if (qstrcmp(property, "GraphicDisplay") == 0) {
    // The display switches through its fade; the setting follows at its end.
    SelectDisplay(value);
    // The setting has not changed yet if a fade is running, so the old entry keeps its mark until
    // DisplayFaded refreshes the menus.
    UpdateDisplayCommands();
    return;
  }
  Player().setProperty(property, value);
  // A plain colour does not go with the other modes, so the bar colour falls back to the default.
  // The trigger comes back into this method with "BarColor", which skips this branch, so the
  // nesting is one level deep.
  if (qstrcmp(property, "SpectrumMode") == 0 && value != TkvPlayer::smDefault) {
    const int colour = PlayerSetting("BarColor");
    if (colour == TkvPlayer::bcBlue || colour == TkvPlayer::bcRed || colour == TkvPlayer::bcGreen)
      DisplayCommand(QStringLiteral("act_bcDefault"))->trigger();
  }
  // Applied to both displays, not just the visible one, so that a later switch shows the new
  // values from the start.
  ApplyAllDisplaySettings();
  Player().SaveSettings();
  UpdateDisplayCommands();
}

// ---------------------------------------------------------------------------
// Messages and user actions

void TkvPlayerForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_TRACKCHANGED:
      ShowTrackInfo();
      break;
    case PM_ENGINESTATE:
      SetEngineMarks();
      // Playing or stopping decides whether the display is enabled, so its settings are applied
      // again with each state notice.
      ApplyDisplaySettings(PlayerSetting("GraphicDisplay"));
      break;
    case PM_VOLUME:
      // The user's own drag is newer than a notice of an earlier step of it.
      if (!slVolume->Thumb()->Pressed()) SetSliderQuietly(slVolume, int(message.WParam));
      break;
    case PM_POSITION:
      ShowPosition(int(message.WParam));
      break;
    default:
      TkvBaseForm::WndProc(message);
      break;
  }
}

// Slider changes are ignored until the form has been shown once, so setting up the controls cannot
// change the volume or seek.
void TkvPlayerForm::AfterShow() { m_shownOnce = true; }

// The state is a set of bits, tested one by one. The marks follow the player, not the click, so a
// Play that did not start playback leaves no mark.
void TkvPlayerForm::SetEngineMarks() {
  const quint16 state = Player().State();
  sbPlay->SetIsToggled(state & esPlaying);
  sbPause->SetIsToggled(state & esPaused);
  UpdateVolumeImage();
}

// Called on its own during creation, before the Play and Pause buttons exist, and later through
// SetEngineMarks.
void TkvPlayerForm::UpdateVolumeImage() {
  const bool muted = Player().State() & esMuted;
  imgVolume->setPixmap(PicturePixmap(muted ? piMuteOn : piMuteOff, 16, devicePixelRatio()));
}

// For values that come from the player. Without the blocker the slider would report them as user
// changes, and each position notice would turn into a seek. Signals are restored when the method
// returns.
void TkvPlayerForm::SetSliderQuietly(TkvSlider* slider, int position) {
  const QSignalBlocker quiet(slider);
  slider->SetPosition(position);
}

void TkvPlayerForm::FilesDropped(const QStringList& files) {
  // Folders may hold thousands of files: they are listed away from the
  // window, and of all the drop only the file that plays is read.
  auto* watcher = new QFutureWatcher<QString>(this);  // owned by the form, freed when done
  // Connected before setFuture below, so that a very short listing cannot finish unnoticed.
  connect(watcher, &QFutureWatcher<QString>::finished, this, [watcher] {
    const QString first = watcher->result();
    watcher->deleteLater();
    // The result is empty when nothing in the drop can be played; the drop then has no effect.
    if (!first.isEmpty()) PublicData().AddFiles(first, nullptr, true);
  });
  // The worker gets its own copy of the list and touches no member of the form. If the form closes
  // meanwhile, the watcher goes with it and the result is dropped.
  watcher->setFuture(QtConcurrent::run([files] { return FirstSupportedFile(ListDroppedFiles(files)); }));
}

bool TkvPlayerForm::eventFilter(QObject* watched, QEvent* event) {
  // The time and mute labels keep the default handling of a right-click; over the other watched
  // controls it opens the display menu.
  if (event->type() == QEvent::ContextMenu && watched != lblTime && watched != imgVolume) {
    // Also over a display that is disabled while nothing plays.
    pmuAnalyzer.popup(static_cast<QContextMenuEvent*>(event)->globalPos());
    return true;
  }
  if (IsLeftClick(event) || IsActivationKey(event)) {
    // The widget that was pressed also gets the release, even when the mouse has left it. Such a
    // release is outside the rectangle and does nothing. Key events have no position and skip the
    // test.
    if (IsLeftClick(event) && !static_cast<QWidget*>(watched)->rect().contains(
                                  static_cast<QMouseEvent*>(event)->position().toPoint()))
      return false;
    ActivateControl(watched);
    // Taken here: a label would pass the click on to the display area below.
    return true;
  }
  return TkvBaseForm::eventFilter(watched, event);
}

// What is neither the time nor the mute label counts as part of the display area: pnlSpectrum,
// lblStatus and the two displays. A further control with this filter needs its own branch.
void TkvPlayerForm::ActivateControl(QObject* control) {
  if (control == lblTime) {
    CycleTimeDisplay();
  } else if (control == imgVolume) {
    Player().Mute();
  } else {
    CycleGraphicDisplay();
  }
}

void TkvPlayerForm::CycleTimeDisplay() {
  // ShowTrackInfo fixes radio at the played time, so there is nothing to step through.
  if (PlayingTrack().Kind() == skRadio) return;
  // Steps through the three values and wraps around: 0, 1, 2, then (2 + 1) % 3 = 0.
  const int next = (PlayerSetting("TimeDisplay") + 1) % 3;
  Player().setProperty("TimeDisplay", next);
  // Shows the last known position again in the new form at once, without waiting for the next
  // notice.
  ShowPosition(m_position);
}

// Counts on from the target, not from the stored setting, which lags behind during a fade. Two
// quick clicks from 0 thus lead to 2 and not twice to 1.
void TkvPlayerForm::CycleGraphicDisplay() { SetDisplayValue("GraphicDisplay", (m_targetDisplay + 1) % 3); }

void TkvPlayerForm::VolumeChanged(int position, bool tracking) {
  if (!m_shownOnce) return;
  // Volume takes effect with every step of a drag, unlike the position, which is sought once at
  // the end.
  Player().SetVolume(position);
  if (tracking) {
    BeginSliderDrag();
    // The text gives the distance from full volume: position 70 reads "-30 dB". The two ends have
    // words instead.
    lblStatus->setText(position == 0     ? QStringLiteral("off")
                       : position == 100 ? QStringLiteral("max")
                                         : QStringLiteral("-%1 dB").arg(100 - position));
  } else {
    EndSliderDrag();
  }
}

void TkvPlayerForm::PositionChanged(int position, bool tracking) {
  if (!m_shownOnce) return;
  if (tracking) {
    BeginSliderDrag();
    // During a drag only the text follows, such as the new time before the slash and the full
    // length after it. Playback stays where it is until the release.
    lblStatus->setText(FormatMinutes(position) + QLatin1Char('/') + FormatMinutes(slPosition->Max()));
  } else {
    Player().Seek(position);
    EndSliderDrag();
  }
}

// ---------------------------------------------------------------------------
// Track info, position, scrolling

void TkvPlayerForm::ShowTrackInfo() {
  // The timer stops before new texts arrive, so no tick can rotate a text that fits; the scroll
  // flags are worked out again below.
  m_scrollTimer.stop();
  m_scrollArtist = false;
  m_scrollTitle = false;
  TkvPlayingTrack& playing = PlayingTrack();
  QString artist;
  QString title;
  QString format;
  QString trackNo;
  {
    // The lock covers just the four reads from Track(). The labels are set from the copies after
    // it has been released.
    QMutexLocker lock(&playing.Lock());
    artist = playing.Track().Artist();
    title = playing.Track().Title();
    format = playing.Track().Format();
    trackNo = playing.Track().TrackNo();
  }
  const TkvStreamInfo info = playing.StreamInfo();
  switch (info.Kind) {
    case skRadio:
      lblArtistL->setText(QStringLiteral("Station"));
      slPosition->setEnabled(false);
      // Total and remaining time need a known length, so radio is put on the played time whatever
      // was chosen before.
      Player().setProperty("TimeDisplay", int(TkvPlayer::tdPlayedTime));
      break;
    case skCD:
      lblArtistL->setText(QStringLiteral("Track"));
      slPosition->setEnabled(true);
      break;
    default:
      lblArtistL->setText(QStringLiteral("Artist"));
      slPosition->setEnabled(true);
      break;
  }
  lblTitleL->setText(QStringLiteral("Title"));
  lblKbps->setText(QString::number(info.BitRate));
  // Hertz become kilohertz with one decimal: 44100 shows as "44.1".
  lblKhz->setText(QString::number(info.SampleRate / 1000.0, 'f', 1));
  lblFormat->setText(format);

  // The position goes to 0 before the maximum changes, as 0 is within the old range and the new
  // one.
  ShowPosition(0);
  {
    // A change of range may move the thumb. With the signals blocked, that cannot reach
    // PositionChanged and seek in the new track.
    const QSignalBlocker quiet(slPosition);
    slPosition->SetMax(int(info.Duration));
  }

  // A CD track without an artist shows its track number there, in keeping with the "Track" caption
  // set above.
  if (info.Kind == skCD && artist.isEmpty()) artist = trackNo;
  const QString status = playing.StatusText();
  // A status text takes the place of the title. This has to come before fit, which decides on
  // scrolling from the final text.
  if (!status.isEmpty()) title = status;

  auto fit = [](QLabel* label, QString text, bool& scroll) {
    // The bare text is measured; the separator is added only if it is too wide. It then marks the
    // seam between the end and the start once the text goes round.
    scroll = label->fontMetrics().horizontalAdvance(text) > label->width();
    if (scroll) text += QLatin1String(ScrollSeparator);
    label->setText(text);
  };
  fit(lblArtist, artist, m_scrollArtist);
  fit(lblTitle, title, m_scrollTitle);
  // One timer serves both lines and stays off while both texts fit.
  if (m_scrollArtist || m_scrollTitle) m_scrollTimer.start(ScrollInterval, this);
}

void TkvPlayerForm::ScrollText() {
  // The label's own text holds the scroll offset: "Ab - " becomes "b - A", and after as many ticks
  // as it has characters it is back at the start.
  if (m_scrollArtist) lblArtist->setText(Rotated(lblArtist->text()));
  if (m_scrollTitle) lblTitle->setText(Rotated(lblTitle->text()));
}

void TkvPlayerForm::timerEvent(QTimerEvent* event) {
  // Timer events of the base class arrive here too, so only the scroll timer's id is handled and
  // the rest is passed on.
  if (event->timerId() == m_scrollTimer.timerId()) {
    ScrollText();
    return;
  }
  TkvBaseForm::timerEvent(event);
}

void TkvPlayerForm::resizeEvent(QResizeEvent* event) {
  TkvBaseForm::resizeEvent(event);
  // The texts are fitted to the label widths, so they are worked out again. Qt also sends a resize
  // event ahead of the first showing.
  ShowTrackInfo();
}

void TkvPlayerForm::ShowPosition(int seconds) {
  // Kept for CycleTimeDisplay, which shows the same moment again in another form.
  m_position = seconds;
  // While the user holds the thumb, the playing position must not pull it away; the time label
  // goes on regardless.
  if (!slPosition->Thumb()->Pressed()) SetSliderQuietly(slPosition, seconds);
  const qint64 duration = PlayingTrack().Duration();
  m_totalTime = FormatMinutes(duration);
  m_playedTime = FormatMinutes(seconds);
  // With a duration of 200 and 65 seconds played, this is a minus sign and the time for 135. Past
  // the known duration the difference would be negative, so the played time stands in.
  m_remainingTime = seconds <= duration ? QLatin1Char('-') + FormatMinutes(duration - seconds) : m_playedTime;
  switch (PlayerSetting("TimeDisplay")) {
    case TkvPlayer::tdTotalTime:
      lblTime->setText(m_totalTime);
      break;
    case TkvPlayer::tdRemainingTime:
      lblTime->setText(m_remainingTime);
      break;
    default:
      lblTime->setText(m_playedTime);
      break;
  }
  // The gauge has no notice of its own and is refreshed with each position. Without a stage, or
  // with an inactive one, it rests at 0.
  const TkvSmartVolume* stage = SmartVolumeStage();
  SetSliderQuietly(slSmartVol, stage && stage->Active() ? stage->GainDisplay() : 0);
}

// ---------------------------------------------------------------------------
// Painting

void TkvPlayerForm::PaintMain(QPainter& painter) {
  const QRect all = pnlMain->rect();
  const int strip = all.height() - kButtonStrip;
  // This gradient ends where the button strip begins, and the frame is drawn last so that neither
  // gradient covers it.
  FillGradient(painter, QRect(0, 0, all.width(), strip), kMainTop, false, kMainBottom);
  PaintButtonStrip(painter);
  painter.setPen(ToQColor(kFrameColor));
  painter.setBrush(Qt::NoBrush);
  // With a one pixel pen drawRect reaches one pixel past the given width and height, hence the -1
  // on the right and bottom.
  painter.drawRect(all.adjusted(0, 0, -1, -1));
}

// Works in pnlMain's coordinates whoever calls it; a painter of another widget must be shifted
// first, as the panel under the buttons does.
void TkvPlayerForm::PaintButtonStrip(QPainter& painter) {
  const QRect all = pnlMain->rect();
  FillGradient(painter, QRect(0, all.height() - kButtonStrip, all.width(), kButtonStrip),
               LightenColor(kStripColor, 60), false, kStripColor);
}

void TkvPlayerForm::PaintDisplayFrame(QPainter& painter) {
  const QRect all = pnlDisplay->rect();
  painter.fillRect(all, kDisplayBack);
  painter.setPen(ToQColor(kFrameColor));
  painter.drawRect(all.adjusted(0, 0, -1, -1));
  // Lines between the rows and between the cells of the last row.
  painter.drawLine(1, 18, all.width() - 2, 18);
  painter.drawLine(1, 36, all.width() - 2, 36);
  // Each line falls in a gap between label groups: the Kbps label ends at 57, the line is at 59,
  // and the Khz figure starts at 61. The lines stop above the frame's bottom edge.
  for (int x : {59, 114, 187}) painter.drawLine(x, 37, x, all.height() - 2);
}

// ---------------------------------------------------------------------------
// The graphic display

TkvBaseVisualisation* TkvPlayerForm::DisplayControl(int display) const {
  // No display is a valid choice and gives nullptr, so callers test the result before using it.
  switch (display) {
    case TkvPlayer::gdSpectrum:
      return kvAnalyzer;
    case TkvPlayer::gdVUMeter:
      return kvVUMeter;
    default:
      return nullptr;
  }
}

// Starts the move to a display; the stored setting usually changes later, in DisplayFaded. If a
// fade or a slider drag is under way, only the target is noted, and the end of that fade picks it
// up.
void TkvPlayerForm::SelectDisplay(int display) {
  m_targetDisplay = display;
  const int current = PlayerSetting("GraphicDisplay");
  TkvBaseVisualisation* control = DisplayControl(current);
  if (!control) {
    if (TkvBaseVisualisation* chosen = DisplayControl(display)) {
      // Coming from no display, there is nothing to fade out. The chosen one is made transparent
      // before it is shown, so it does not flash up at full strength.
      chosen->SetAlphaValue(0);
      chosen->setVisible(true);
      chosen->FadeIn();
    }
  } else if (!control->Fading() && !m_userInteraction) {
    // For another display the current one fades out, with the new one painted beneath it by
    // DrawDisplayBackground.
    if (display == current)
      control->FadeIn();
    else
      control->FadeOut();
  }
  // As the target, the new display is enabled now if the player runs, not only once the switch is
  // complete.
  ApplyDisplaySettings(display);
}

// Completes a switch once a fade has ended. The control passed in is the one whose fade ended,
// which may be the old display, the new one or one no longer wanted.
void TkvPlayerForm::DisplayFaded(TkvBaseVisualisation* display) {
  const double alpha = display->AlphaValue();
  // The call was queued, so a new fade may have begun since. A value between 0 and 255 is a
  // display dimmed for a slider drag, which is no switch.
  if (display->Fading() || (alpha > 0 && alpha < 255)) return;
  const int old = PlayerSetting("GraphicDisplay");
  if (old != m_targetDisplay) {
    Player().setProperty("GraphicDisplay", m_targetDisplay);
    // The old display is now neither target nor setting, so this disables it.
    ApplyDisplaySettings(old);
    Player().SaveSettings();
  }
  TkvBaseVisualisation* current = DisplayControl(PlayerSetting("GraphicDisplay"));
  if (current) {
    // During the cross-fade the new display was painted at full strength under the old one. Giving
    // it full opacity itself avoids a jump when the old one goes.
    current->SetAlphaValue(255);
    current->setVisible(true);
  }
  // A display that is no longer wanted leaves, also one whose fade in ended
  // after the choice had moved on.
  if (display != current) {
    // Example: from no display the user picks the analyzer, then the VU meter before the fade
    // ends. The analyzer arrives at 255 unwanted, the VU meter becomes the setting, and the
    // analyzer fades out; its next call here hides it.
    if (alpha <= 0)
      display->setVisible(false);
    else
      display->FadeOut();
  }
  ApplyDisplaySettings(PlayerSetting("GraphicDisplay"));
  UpdateDisplayCommands();
}

void TkvPlayerForm::ApplyAllDisplaySettings() {
  for (int display : {TkvPlayer::gdNone, TkvPlayer::gdSpectrum, TkvPlayer::gdVUMeter}) ApplyDisplaySettings(display);
}

void TkvPlayerForm::ApplyDisplaySettings(int display) {
  // The cast relies on every display from DisplayControl being of this type, so a new kind of
  // display must derive from it too. Null stays null.
  auto* control = static_cast<TkvBasePeakLevelVisualisation*>(DisplayControl(display));
  if (!control) return;
  using Peak = TkvBasePeakLevelVisualisation;
  control->SetPeakHoldTime(Peak::TkvPeakHoldTime(PlayerSetting("PeakHoldTime")));
  control->SetPeakFallOff(Peak::TkvPeakFallOff(PlayerSetting("PeakFallOff")));
  control->SetLevelFallOff(Peak::TkvLevelFallOff(PlayerSetting("LevelFallOff")));
  control->SetPeakHold(PlayerSetting("PeakHold"));
  // A slider drag counts as running, so the display is also enabled for its dimming while nothing
  // plays.
  const bool running = (Player().State() & esPlaying) || m_userInteraction;
  // During a switch the outgoing and the incoming display both have to run, so the target, the
  // stored setting and a fade in progress each qualify.
  const bool chosen =
      control->Fading() || display == m_targetDisplay || display == PlayerSetting("GraphicDisplay");
  control->setEnabled(running && chosen);
  if (control == kvAnalyzer) {
    kvAnalyzer->SetBarColor(TkvAnalyzer::TkvBarColor(PlayerSetting("BarColor")));
    kvAnalyzer->SetBarSpace(TkvAnalyzer::TkvBarSpace(PlayerSetting("BarSpace")));
    kvAnalyzer->SetBarWidth(TkvAnalyzer::TkvBarWidth(PlayerSetting("BarWidth")));
    kvAnalyzer->SetShowBars(PlayerSetting("ShowBars"));
    kvAnalyzer->SetSpectrumMode(TkvAnalyzer::TkvSpectrumMode(PlayerSetting("SpectrumMode")));
  }
}

// Called for every step of a drag, but the flag lets just the first one start the dimming. The
// flag is set before ApplyDisplaySettings, which reads it.
void TkvPlayerForm::BeginSliderDrag() {
  if (m_userInteraction) return;
  m_userInteraction = true;
  if (TkvBaseVisualisation* control = DisplayControl(PlayerSetting("GraphicDisplay"))) control->FadeTo(DimmedAlpha);
  ApplyDisplaySettings(PlayerSetting("GraphicDisplay"));
}

// Also reached by changes without a drag, where only the text is cleared. The fade back in ends in
// DisplayFaded, which carries out a choice of display made during the drag.
void TkvPlayerForm::EndSliderDrag() {
  lblStatus->clear();
  if (!m_userInteraction) return;
  m_userInteraction = false;
  if (TkvBaseVisualisation* control = DisplayControl(PlayerSetting("GraphicDisplay"))) control->FadeIn();
  ApplyDisplaySettings(PlayerSetting("GraphicDisplay"));
}

void TkvPlayerForm::DisplayNeedsData(TkvBaseVisualisation* display) {
  if (display == kvAnalyzer) {
    // The array starts at zero, so any part that CopySpectrum leaves alone reads as no signal. The
    // sample rate of the playing track goes with it to the analyzer.
    std::array<float, TkvEngine::SpectrumSize> spectrum{};
    Player().CopySpectrum(spectrum.data());
    kvAnalyzer->SetSpectrum(spectrum.data(), PlayingTrack().SampleRate());
  } else if (display == kvVUMeter) {
    kvVUMeter->SetLevel(Player().Level());
  }
}

void TkvPlayerForm::DrawDisplayBackground(TkvBaseVisualisation* display, QPainter& painter, int kind) {
  const QRect area(QPoint(0, 0), display->size());
  // This kind is the display's own ground and is plain black. What follows is the picture that
  // shows through while the display is partly transparent.
  if (kind == TkvBaseVisualisation::bkVisualisationBackground) {
    painter.fillRect(area, kSpectrumBack);
    return;
  }
  if (m_userInteraction) {
    // The display area as it shows under the dimmed display: the status text.
    painter.fillRect(area, kSpectrumBack);
    // Font and colour come from lblStatus, so the painted text matches the label that lies beneath
    // the display.
    painter.setFont(lblStatus->font());
    painter.setPen(lblStatus->palette().color(QPalette::WindowText));
    painter.drawText(area, Qt::AlignCenter, lblStatus->text());
    return;
  }
  TkvBaseVisualisation* next = DisplayControl(m_targetDisplay);
  // With no next display the ground stays black. If rendering the next display asks for its own
  // background, it is equal to display here, so this branch does not call itself again.
  if (next && next != display && m_targetDisplay != PlayerSetting("GraphicDisplay")) {
    // A cross-fade: the display that comes next, at full opacity, under this one.
    DisplayNeedsData(next);
    const double alpha = next->AlphaValue();
    // The next display may still be transparent itself. It is made opaque for this one picture and
    // gets its own value back, so its fade state is not disturbed.
    next->SetAlphaValue(255);
    painter.drawImage(0, 0, next->Render());
    next->SetAlphaValue(alpha);
    return;
  }
  painter.fillRect(area, kSpectrumBack);
}
