#pragma once

#include <QByteArray>
#include <QString>

namespace testutil {

// Folder with the built programs (build/bin), for tests that start real processes.
QString binDir();
// Root of the source tree, for fixtures.
QString sourceDir();
// Reads a whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);

} // namespace testutil
