#include "ui/HistoryFrm.h"

#include "library/PublicDM.h"
#include "ui/CommandsDM.h"

TkvHistoryForm::TkvHistoryForm(QWidget* parent)
    : TkvStripForm(QStringLiteral("History"), QStringLiteral("Dubbelclick to switch to queue"), parent) {
  setObjectName(QStringLiteral("HistoryForm"));
  Initialize();
}

TkvHistoryForm::~TkvHistoryForm() = default;

void TkvHistoryForm::SetupColumns() { SetupTrackColumns(&PublicData().History()); }

void TkvHistoryForm::FillPopupMenu(QMenu& menu) {
  TkvBaseDataForm::FillPopupMenu(menu);
  menu.addAction(&Commands().actSelectionToM3U);
  menu.addSeparator();
}
