/*
 * Turns a command's arguments into parsed options, or into an exit status when the run ends there.
 * Add and AddWithOptionalValue must come before Parse: besides registering with Qt's parser they
 * fill two tables, one used to rewrite arguments, the other to word errors. Parse rewrites first,
 * parses next and sends failures to Usage.
 */
#include "tools/CommandLine.h"

#include <cstdio>

TkvCommandLine::TkvCommandLine(const char* command, const char* help)
    : m_command(QString::fromLatin1(command)), m_help(help) {
  m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
  m_parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
  Add({QStringLiteral("h"), QStringLiteral("help")});
}

void TkvCommandLine::Add(const QStringList& names, const QString& valueName) {
  m_parser.addOption(QCommandLineOption(names, QString(), valueName));
  if (valueName.isEmpty()) return;
  // Each alias gets its own entry, so the missing-value message in Parse works whichever spelling
  // was typed.
  for (const QString& name : names) m_valueNames.insert(name, valueName);
}

void TkvCommandLine::AddWithOptionalValue(const QString& name, const QString& valueOption,
                                          const QString& valueName) {
  Add({name});
  Add({valueOption}, valueName);
  m_optionalValues.insert(name, valueOption);
}

int TkvCommandLine::Usage(const QString& problem) const {
  std::fflush(stdout);
  if (!problem.isEmpty()) std::fprintf(stderr, "kvtool: %s\n", problem.toLocal8Bit().constData());
  std::fputs(m_help, stderr);
  return 2;
}

namespace {

QString OptionText(const QString& name) {
  return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

}  // namespace

std::optional<int> TkvCommandLine::Parse(const QStringList& given) {
  QStringList args;
  bool options = true;  // after "--" only positional arguments follow
  for (const QString& arg : given) {
    if (arg == QLatin1String("--")) options = false;
    const qsizetype equals = arg.indexOf(QLatin1Char('='));
    const QString name = arg.mid(2, equals - 2);
    // The test equals > 2 turns down both a missing '=' (-1) and an empty name ("--=x" gives 2).
    // The cut is at the first '=', so later ones stay in the value.
    if (options && arg.startsWith(QLatin1String("--")) && equals > 2 && m_optionalValues.contains(name))
      args << QStringLiteral("--") + name << QStringLiteral("--%1=%2").arg(m_optionalValues.value(name), arg.mid(equals + 1));
    else
      args << arg;
  }
  // Qt skips the first list element as the program name, hence the placeholder.
  if (!m_parser.parse(QStringList{QStringLiteral("kvtool")} + args)) {
    const QStringList unknown = m_parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
      // Named as given, with its value, so the user finds it in the command.
      QString given = OptionText(unknown.front());
      for (const QString& arg : args) {
        if (arg == given || arg.startsWith(given + QLatin1Char('='))) {
          given = arg;
          break;
        }
      }
      return Usage(QStringLiteral("unknown option for %1: %2").arg(m_command, given));
    }
    // An option that takes a value came last, bare.
    if (!args.isEmpty() && args.back().startsWith(QLatin1Char('-'))) {
      const QString name = args.back().mid(args.back().startsWith(QLatin1String("--")) ? 2 : 1);
      if (m_valueNames.contains(name))
        return Usage(QStringLiteral("%1 needs a value: %1=%2").arg(OptionText(name), m_valueNames.value(name)));
    }
    return Usage(m_parser.errorText());
  }
  // Reached only after a successful parse, so an unknown option next to --help still ends with 2.
  if (m_parser.isSet(QStringLiteral("help"))) {
    std::fputs(m_help, stdout);
    return 0;
  }
  return std::nullopt;
}
