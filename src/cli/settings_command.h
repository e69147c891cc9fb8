#pragma once

#include <QStringList>

// `brevindo settings ...`: reads and writes the settings store from the command line.
//   get KEY                                  prints the value; exit 1 when the key is missing
//   set KEY VALUE [--type text|bool|int]     also --text, --bool, --int; text by default
//   set-password                             the Advanced settings password, stored hashed:
//                                            asked twice without echo on a terminal, else
//                                            one line read from standard input
//   list                                     one "key<TAB>type<TAB>value" line per key, sorted
//   remove KEY                               removing a missing key is not an error
// `args` are the words after "settings". Exit 0 on success, 1 for a missing key or a store
// that could not be read or written, 2 for a usage error (one line on standard error).
int runSettingsCommand(const QStringList& args);
