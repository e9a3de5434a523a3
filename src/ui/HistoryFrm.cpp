/*
 * Sets up the play history view: a strip placed above the form's other contents, six columns bound
 * to the shared history list, and an extra popup action.
 */
#include "ui/HistoryFrm.h"

#include <QVBoxLayout>

#include "library/PublicDM.h"
#include "ui/CommandsDM.h"

TkvHistoryForm::TkvHistoryForm(QWidget* parent)
    : TkvBaseDataForm(parent),
      m_strip(new TkvListStrip(QStringLiteral("History"), QStringLiteral("Dubbelclick to switch to queue"), this)) {
  setObjectName(QStringLiteral("HistoryForm"));
  FormLayout()->insertWidget(0, m_strip);
  // Comes last, when m_strip exists and virtual calls already reach this class's overrides.
  Initialize();
}

TkvHistoryForm::~TkvHistoryForm() = default;

void TkvHistoryForm::SetupColumns() {
  BindList(&PublicData().History());
  AddColumn({fkTrackNo, QStringLiteral("#"), 35, true, false, TkvGridDelegate::edSpin});
  AddColumn({fkArtist, QStringLiteral("Artist"), 100});
  AddColumn({fkTitle, QStringLiteral("Title"), 100});
  AddColumn({fkAlbum, QStringLiteral("Album"), 100});
  AddColumn({fkDuration, QStringLiteral("Duration"), 50, true});
  AddColumn({fkFileName, QStringLiteral("FileName"), 100});
}

void TkvHistoryForm::FillPopupMenu(QMenu& menu) {
  // The base entries come first, so the M3U action follows them.
  TkvBaseDataForm::FillPopupMenu(menu);
  menu.addAction(&Commands().actSelectionToM3U);
  menu.addSeparator();
}
