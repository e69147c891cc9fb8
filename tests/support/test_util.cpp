#include "test_util.h"

#include <QFile>

namespace testutil {

QString binDir()
{
    const QByteArray env = qgetenv("BREVINDO_BIN_DIR");
    return env.isEmpty() ? QStringLiteral(BREVINDO_BIN_DIR) : QString::fromUtf8(env);
}

QString sourceDir()
{
    const QByteArray env = qgetenv("BREVINDO_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(BREVINDO_SOURCE_DIR) : QString::fromUtf8(env);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace testutil
