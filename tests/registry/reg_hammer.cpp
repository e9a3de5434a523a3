// Writes to a settings store from a second process, for the tests that check
// how concurrent sessions share one store.
//
//   reg_hammer <folder> write <key> <count>
//
// Runs <count> sessions one after the other. Session i opens \Hammer\<key>
// and writes "A" and "B" (both "<key>:<i>"), "Step"=i and "V<i>"=i, then ends.
// A reader must therefore always find A == B == "<key>:<Step>" and exactly
// Step values named V*; after the run V1..V<count> must all be there.
#include "registry/Registry.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5 || QString::fromLocal8Bit(argv[2]) != QLatin1String("write")) {
    std::fprintf(stderr, "usage: reg_hammer <folder> write <key> <count>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString key = QString::fromLocal8Bit(argv[3]);
  bool ok = false;
  const int count = QString::fromLocal8Bit(argv[4]).toInt(&ok);
  if (!ok || count < 0) {
    std::fprintf(stderr, "reg_hammer: bad count '%s'\n", argv[4]);
    return 2;
  }
  try {
    for (int i = 1; i <= count; ++i) {
      kvreg::Registry reg(folder, QStringLiteral("Hammer"));
      if (!reg.OpenKey(QLatin1String("\\Hammer\\") + key, true)) {
        std::fprintf(stderr, "reg_hammer: cannot open key '%s'\n", qPrintable(key));
        return 1;
      }
      const QString text = key + QLatin1Char(':') + QString::number(i);
      reg.WriteString(QStringLiteral("A"), text);
      reg.WriteInteger(QStringLiteral("Step"), i);
      reg.WriteInteger(QLatin1String("V") + QString::number(i), i);
      reg.WriteString(QStringLiteral("B"), text);
      reg.CloseKey();  // flushes; a failure must not pass silently as in the destructor
    }
  } catch (const kvreg::RegistryError& e) {
    std::fprintf(stderr, "reg_hammer: %s\n", e.what());
    return 1;
  }
  return 0;
}
