// The option parsing every kvtool command shares: QCommandLineParser with
// kvtool's own help texts, error wording and exit statuses.
#pragma once

#include <QCommandLineParser>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

class TkvCommandLine {
 public:
  // help is printed for -h/--help (on standard output) and after a usage
  // error (on standard error).
  TkvCommandLine(const char* command, const char* help);

  QCommandLineParser& Parser() { return m_parser; }
  // A flag, or with valueName an option that takes a value (--name=VALUE or
  // --name VALUE).
  void Add(const QStringList& names, const QString& valueName = QString());
  // A flag that may carry a value: "--name" alone, or "--name=VALUE", which
  // stands for "--name --valueOption=VALUE" (QCommandLineParser has no
  // options with an optional value). valueOption is added too.
  void AddWithOptionalValue(const QString& name, const QString& valueOption, const QString& valueName);

  // Parses the arguments after the command name. Returns the exit status when
  // the command is done already (0 after help, 2 after a usage error),
  // otherwise nothing.
  std::optional<int> Parse(const QStringList& args);

  bool IsSet(const QString& name) const { return m_parser.isSet(name); }
  QString Value(const QString& name) const { return m_parser.value(name); }
  QStringList Positional() const { return m_parser.positionalArguments(); }

  // Prints "kvtool: PROBLEM" and the help to standard error; returns 2.
  int Usage(const QString& problem) const;

 private:
  QString m_command;
  const char* m_help;
  QCommandLineParser m_parser;
  QHash<QString, QString> m_valueNames;  // option name -> what its value is
  QHash<QString, QString> m_optionalValues;  // flag -> the option its value goes to
};
