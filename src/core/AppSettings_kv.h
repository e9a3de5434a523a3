// The application-wide settings (section "Application", shared with the
// application maintainer).
#pragma once

#include <QDate>
#include <QString>

#include "core/Classes_kv.h"
#include "core/Helpers_kv.h"
#include "core/Types_kv.h"

// MEMBER properties read and write their field directly, so a value set by property name meets no
// check; the four with a WRITE function go through their setter. No setter here saves anything:
// the base class writes the section when it is told that settings changed, at shutdown or before
// destruction.
class TkvAppSettings : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(QDate LastUpdateCheck MEMBER m_lastUpdateCheck)
  Q_PROPERTY(QString LastSearchPath MEMBER m_lastSearchPath)
  Q_PROPERTY(QString LastOpenPath MEMBER m_lastOpenPath)
  Q_PROPERTY(QString LastExportPath MEMBER m_lastExportPath)
  Q_PROPERTY(bool StartupPlay MEMBER m_startupPlay)
  Q_PROPERTY(bool ShowStatusbarHints MEMBER m_showStatusbarHints)
  Q_PROPERTY(kv::TkvDefaultAction DefaultEnterAction MEMBER m_defaultEnterAction)
  Q_PROPERTY(kv::TkvDefaultAction DefaultDblClickAction MEMBER m_defaultDblClickAction)
  Q_PROPERTY(kv::TkvItemVisibility TrayVisible MEMBER m_trayVisible)
  Q_PROPERTY(bool TrayBalloonHints MEMBER m_trayBalloonHints)
  Q_PROPERTY(kv::TkvItemVisibility DeskbandVisible MEMBER m_deskbandVisible)
  Q_PROPERTY(bool DeskbandAnalyzer MEMBER m_deskbandAnalyzer)
  Q_PROPERTY(bool ShellDragDrop MEMBER m_shellDragDrop)
  Q_PROPERTY(bool ShellFilesMenu READ ShellFilesMenu WRITE SetShellFilesMenu)
  Q_PROPERTY(bool ShellDirsMenu READ ShellDirsMenu WRITE SetShellDirsMenu)
  Q_PROPERTY(TkvFileTypes ShellFileTypes READ ShellFileTypes WRITE SetShellFileTypes)
  Q_PROPERTY(bool NativeStyle READ NativeStyle WRITE SetNativeStyle)
  Q_PROPERTY(kv::TcxLookAndFeelKind NonNativeStyle MEMBER m_nonNativeStyle)
  Q_PROPERTY(QString GridFontName MEMBER m_gridFontName)
  Q_PROPERTY(int GridTextColor MEMBER m_gridTextColor)
  Q_PROPERTY(int GridTextPlayingColor MEMBER m_gridTextPlayingColor)
  Q_PROPERTY(int GridTextNewColor MEMBER m_gridTextNewColor)
  Q_PROPERTY(int GridTextMissingColor MEMBER m_gridTextMissingColor)
  Q_PROPERTY(int GridTextErrorColor MEMBER m_gridTextErrorColor)
  Q_PROPERTY(int GridOddRowBGColor MEMBER m_gridOddRowBGColor)
  Q_PROPERTY(int GridEvenRowBGColor MEMBER m_gridEvenRowBGColor)
  Q_PROPERTY(kv::TcxGridGroupRowStyle GridGroupRowStyle MEMBER m_gridGroupRowStyle)
  Q_PROPERTY(bool KeyboardHook MEMBER m_keyboardHook)

 public:
  // The hexadecimal literal is too large for a signed 32-bit integer and is therefore unsigned;
  // the cast makes the conversion to TColor explicit.
  static constexpr TColor SystemWindowColor = TColor(0xFF000005);

  TkvAppSettings();

  QDate LastUpdateCheck() const { return m_lastUpdateCheck; }
  // Stores the day as given, without checking that it is valid or later than the one before.
  void SetLastUpdateCheck(const QDate& day) { m_lastUpdateCheck = day; }
  QString LastSearchPath() const { return m_lastSearchPath; }
  void SetLastSearchPath(const QString& path) { m_lastSearchPath = path; }
  QString LastOpenPath() const { return m_lastOpenPath; }
  void SetLastOpenPath(const QString& path) { m_lastOpenPath = path; }
  QString LastExportPath() const { return m_lastExportPath; }
  void SetLastExportPath(const QString& path) { m_lastExportPath = path; }
  // This value and others below have a getter but no setter, so code outside the class changes
  // them through the property of the same name.
  bool StartupPlay() const { return m_startupPlay; }
  bool ShowStatusbarHints() const { return m_showStatusbarHints; }
  TkvDefaultAction DefaultEnterAction() const { return m_defaultEnterAction; }
  TkvDefaultAction DefaultDblClickAction() const { return m_defaultDblClickAction; }
  TkvItemVisibility TrayVisible() const { return m_trayVisible; }
  bool TrayBalloonHints() const { return m_trayBalloonHints; }
  TkvItemVisibility DeskbandVisible() const { return m_deskbandVisible; }
  bool DeskbandAnalyzer() const { return m_deskbandAnalyzer; }
  bool ShellDragDrop() const { return m_shellDragDrop; }
  bool KeyboardHook() const { return m_keyboardHook; }
  TcxLookAndFeelKind NonNativeStyle() const { return m_nonNativeStyle; }
  QString GridFontName() const { return m_gridFontName; }
  TColor GridTextColor() const { return m_gridTextColor; }
  TColor GridTextPlayingColor() const { return m_gridTextPlayingColor; }
  TColor GridTextNewColor() const { return m_gridTextNewColor; }
  TColor GridTextMissingColor() const { return m_gridTextMissingColor; }
  TColor GridTextErrorColor() const { return m_gridTextErrorColor; }
  TColor GridOddRowBGColor() const { return m_gridOddRowBGColor; }
  TColor GridEvenRowBGColor() const { return m_gridEvenRowBGColor; }
  TcxGridGroupRowStyle GridGroupRowStyle() const { return m_gridGroupRowStyle; }

  // The shell setters do nothing when the value does not change and never touch
  // the shell while the settings are being loaded.
  bool ShellFilesMenu() const { return m_shellFilesMenu; }
  // Like the other setters here, it does not call Changed(), so ApplyChanges does not run because
  // of it.
  void SetShellFilesMenu(bool on);
  bool ShellDirsMenu() const { return m_shellDirsMenu; }
  void SetShellDirsMenu(bool on);
  TkvFileTypes ShellFileTypes() const { return m_shellFileTypes; }
  void SetShellFileTypes(const TkvFileTypes& types);

  // True takes effect only where the system offers visual themes; otherwise
  // the native style goes off and the non-native style becomes flat.
  bool NativeStyle() const { return m_nativeStyle; }
  // The result can differ from the argument, so read NativeStyle() afterwards. With system version
  // 5.0, passing true leaves NativeStyle() false and NonNativeStyle() at lfFlat.
  void SetNativeStyle(bool on);

 private:
  // A null date until the first check is recorded; test it with isValid() before doing arithmetic
  // on it.
  QDate m_lastUpdateCheck;
  // The three paths get their start values in the constructor, as they depend on the user's home
  // and the program folder.
  QString m_lastSearchPath;
  QString m_lastOpenPath;
  QString m_lastExportPath;
  bool m_startupPlay = false;
  bool m_showStatusbarHints = true;
  TkvDefaultAction m_defaultEnterAction = dacPlay;
  TkvDefaultAction m_defaultDblClickAction = dacPlay;
  TkvItemVisibility m_trayVisible = ivMinimized;
  bool m_trayBalloonHints = true;
  TkvItemVisibility m_deskbandVisible = ivMinimized;
  bool m_deskbandAnalyzer = true;
  bool m_shellDragDrop = true;
  bool m_shellFilesMenu = true;
  bool m_shellDirsMenu = false;
  TkvFileTypes m_shellFileTypes;
  // This initializer bypasses SetNativeStyle, so the default is not tested against the system
  // version. It agrees with the default version 5.1, which has themes.
  bool m_nativeStyle = true;
  // Kept while the native style is on, so that turning it off brings this look back.
  TcxLookAndFeelKind m_nonNativeStyle = lfFlat;
  QString m_gridFontName = QStringLiteral("Tahoma");
  TColor m_gridTextColor = 10900224;
  TColor m_gridTextPlayingColor = 0;
  TColor m_gridTextNewColor = 32768;
  TColor m_gridTextMissingColor = 8421504;
  TColor m_gridTextErrorColor = 255;
  // Odd rows start with the SystemWindowColor constant, while even rows start with a literal value
  // of their own.
  TColor m_gridOddRowBGColor = SystemWindowColor;
  TColor m_gridEvenRowBGColor = 16381426;
  TcxGridGroupRowStyle m_gridGroupRowStyle = grsOffice11;
  bool m_keyboardHook = true;
};

// The one application settings object, created on first use.
TkvAppSettings& AppSettings();

// Whether a system of this version offers visual themes (major above 4, minor
// not 0).
bool SystemHasThemes(int majorVersion, int minorVersion);

// The system version the program judges themes by; set once at start-up.
struct TkvSystemVersion {
  // These defaults repeat the start values of the atomics in the source file; keep the two in
  // step.
  int Major = 5;
  int Minor = 1;
};
// Returns a copy, so changing the result has no effect on the stored version.
TkvSystemVersion SystemVersion();
// Call it before the settings object is first used: a native style that was already accepted or
// refused is not judged again when the version changes.
void SetSystemVersion(TkvSystemVersion version);
