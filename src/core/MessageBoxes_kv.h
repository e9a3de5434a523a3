// The four message boxes through which the program talks to the user. They
// have the title "KivoV2", stay on top and come to the front.
//
// The core shows nothing itself: the windowed program installs a presenter
// that opens real boxes. With the environment variable KIVO_MESSAGE_LOG set to
// a file, every box is appended to that file instead of shown (one line: the
// kind, a tab, the text with line breaks written as "\n"), and AskYesNo
// answers as KIVO_MESSAGE_ANSWER says ("yes"; anything else is no). Without
// either, boxes go to standard error.
#pragma once

#include <QString>

enum class TkvMessageKind { Error, Warning, Info, Question, Confirm };

class IkvMessagePresenter {
 public:
  virtual ~IkvMessagePresenter() = default;
  // Shows the box and returns true when the user chose Yes (questions only).
  virtual bool Present(TkvMessageKind kind, const QString& title, const QString& text) = 0;
};

// Installs the presenter (not owned); nullptr goes back to standard error.
void SetMessagePresenter(IkvMessagePresenter* presenter);

constexpr const char* MessageBoxTitle = "KivoV2";

// The text as the box shows it: every " \EL" (any case) becomes a blank line,
// every " \LF" a line break.
QString MessageBoxText(const QString& text);

// When show is false nothing is shown; the caller still passes its text.
void ShowError(const QString& text, bool show = true);
void ShowWarning(const QString& text, bool show = true);
void ShowInfo(const QString& text, bool show = true);
bool AskYesNo(const QString& text);
// A box with OK and Cancel under its own title; true for OK. KIVO_MESSAGE_ANSWER
// "yes" or "ok" answers OK.
bool AskOkCancel(const QString& title, const QString& text);

QString MessageKindName(TkvMessageKind kind);
