/*
 * Shows the radio station list in an editable grid, with the artist field serving as the station
 * name and the file name as the URL. A changed filter text is stored first and then applied
 * through RefreshFilter.
 */
#include "ui/RadioFrm.h"

#include <QTimer>

#include "library/PublicDM.h"

TkvRadioForm::TkvRadioForm(QWidget* parent) : TkvBaseDataForm(parent) {
  setObjectName(QStringLiteral("RadioForm"));
  Initialize();
}

TkvRadioForm::~TkvRadioForm() = default;

void TkvRadioForm::SetupColumns() {
  BindList(&PublicData().Radio());
  AddColumn({fkArtist, QStringLiteral("Station"), 150});
  AddColumn({fkGenre, QStringLiteral("Genre"), 100, false, true, TkvGridDelegate::edGenre});
  AddColumn({fkRating, QStringLiteral("Rating"), 75, false, true, TkvGridDelegate::edRating});
  AddColumn({fkFileName, QStringLiteral("URL"), 250});
}

void TkvRadioForm::SetFilterText(const QString& text) {
  // An unchanged text returns early, which spares a needless refresh of the grid.
  if (text == m_filterText) return;
  m_filterText = text;
  RefreshFilter();
}

void TkvRadioForm::ContributeFilter(TkvRowFilter& filter) const {
  filter.Text = m_filterText;
  filter.TextKeys = {fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};
}

void TkvRadioForm::CellEdited(TkvTrack* track, int key) {
  Q_UNUSED(key);
  // Lives until the method returns, so the flag change happens inside this update of the list.
  TkvListUpdate update(*List());
  track->SetFlags(0);
}

void TkvRadioForm::showEvent(QShowEvent* event) {
  TkvBaseDataForm::showEvent(event);
  // The grid takes the focus whenever the view is shown.
  QTimer::singleShot(0, Grid(), [grid = Grid()] { grid->setFocus(Qt::OtherFocusReason); });
}
