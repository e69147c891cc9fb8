#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace testutil {

// Folder with the built programs (build/bin), for tests that start real processes.
QString binDir();
// Root of the source tree, for fixtures.
QString sourceDir();
// Reads a whole file; empty when it cannot be read.
QByteArray readFile(const QString& path);
// Runs this thread's event loop until `done` holds, for at most `timeoutMs`; `done` asked
// once more at the end decides.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace testutil
