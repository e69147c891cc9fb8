#include "settings/support_folder.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString underBase(const QString& base)
{
    return QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(kVendorFolder) + QStringLiteral("/brevindo"));
}

} // namespace

QString supportFolder()
{
    // APPDATA wins when it is set and the folder can be made there; tests and operators
    // use it to place the agent's data anywhere.
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!appData.trimmed().isEmpty()) {
        const QString folder = underBase(appData);
        if (QDir().mkpath(folder))
            return folder;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    const QString folder = underBase(base);
    QDir().mkpath(folder);
    return folder;
}
