/*
 * Builds the queue view: a grid page with a coloured strip inserted above the grid. The strip only
 * reports what the user does, through MenuRequested for the arrow and SwitchRequested for a
 * double-click on the caption, and leaves the reaction to whoever connects to these signals. The
 * form binds the public queue list to its columns and extends the inherited popup menu with two
 * shared commands.
 */
#include "ui/QueueFrm.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>

#include "library/PublicDM.h"
#include "ui/CommandsDM.h"

namespace {
const QColor StripColor(0x7F, 0x9D, 0xB9);
}

TkvListStrip::TkvListStrip(const QString& caption, const QString& hint, QWidget* parent)
    : QWidget(parent), m_menu(std::make_unique<QMenu>()) {
  setObjectName(QStringLiteral("pnlTop"));
  setFixedHeight(19);
  auto* layout = new QHBoxLayout(this);  // owned by the strip
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(4);
  m_button = new QToolButton(this);  // owned by the strip
  m_button->setObjectName(QStringLiteral("btnViews"));
  m_button->setArrowType(Qt::DownArrow);
  m_button->setAutoRaise(true);
  m_button->setFixedSize(17, 17);
  m_button->setAccessibleName(QStringLiteral("Views"));
  m_button->setToolTip(QStringLiteral("Views"));
  m_button->setFocusPolicy(Qt::StrongFocus);
  m_caption = new QLabel(caption, this);  // owned by the strip
  m_caption->setObjectName(QStringLiteral("lblCaption"));
  m_caption->setToolTip(hint);
  m_caption->setAccessibleDescription(hint);
  QFont bold = m_caption->font();
  bold.setBold(true);
  m_caption->setFont(bold);
  QPalette palette = m_caption->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  m_caption->setPalette(palette);
  // QLabel has no double-click signal, so the strip watches the label's events itself and turns
  // them into SwitchRequested in eventFilter.
  m_caption->installEventFilter(this);
  layout->addWidget(m_button);
  layout->addWidget(m_caption, 1);
  connect(m_button, &QToolButton::clicked, this, [this] {
    // Emitted before the emptiness test, so a directly connected receiver can still fill or update
    // the menu. A menu left empty is not opened.
    Q_EMIT MenuRequested();
    if (!m_menu->isEmpty()) m_menu->popup(m_button->mapToGlobal(QPoint(0, m_button->height())));
  });
}

void TkvListStrip::paintEvent(QPaintEvent* event) {
  Q_UNUSED(event);
  QPainter painter(this);
  painter.fillRect(rect(), StripColor);
  // Two short gradients, at the top and the bottom edge.
  QLinearGradient top(0, 0, 0, 4);
  top.setColorAt(0, StripColor.lighter(130));
  top.setColorAt(1, StripColor);
  painter.fillRect(QRect(0, 0, width(), 4), top);
  // With the fixed height of 19, this gradient runs from y = 15 to y = 19 and covers the last four
  // pixel rows, 15 to 18.
  QLinearGradient bottom(0, height() - 4, 0, height());
  bottom.setColorAt(0, StripColor);
  bottom.setColorAt(1, StripColor.darker(120));
  painter.fillRect(QRect(0, height() - 4, width(), 4), bottom);
}

bool TkvListStrip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_caption && event->type() == QEvent::MouseButtonDblClick) {
    Q_EMIT SwitchRequested();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

TkvQueueForm::TkvQueueForm(QWidget* parent)
    : TkvBaseDataForm(parent),
      m_strip(new TkvListStrip(QStringLiteral("Queue"), QStringLiteral("Dubbelclick to switch to history"), this)) {
  setObjectName(QStringLiteral("QueueForm"));
  // Index 0 puts the strip above whatever the form's layout already holds.
  FormLayout()->insertWidget(0, m_strip);
  SetAcceptsFiles(true);
  Initialize();
}

TkvQueueForm::~TkvQueueForm() = default;

void TkvQueueForm::SetupColumns() {
  BindList(&PublicData().Queue());
  AddColumn({fkTrackNo, QStringLiteral("#"), 35, true, false, TkvGridDelegate::edSpin});
  AddColumn({fkArtist, QStringLiteral("Artist"), 100});
  AddColumn({fkTitle, QStringLiteral("Title"), 100});
  AddColumn({fkAlbum, QStringLiteral("Album"), 100});
  AddColumn({fkDuration, QStringLiteral("Duration"), 50, true});
  AddColumn({fkFileName, QStringLiteral("FileName"), 100});
}

void TkvQueueForm::FillPopupMenu(QMenu& menu) {
  TkvBaseDataForm::FillPopupMenu(menu);
  menu.addSeparator();
  // These actions belong to the shared command module; adding them does not pass ownership to the
  // menu, so they outlive it.
  menu.addAction(&Commands().actSelectionToEncoder);
  menu.addAction(&Commands().actSelectionToM3U);
}
