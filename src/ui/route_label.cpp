#include "ui/route_label.h"

namespace {
QString& label()
{
    static QString value = QStringLiteral("root");
    return value;
}
} // namespace

QString resourceRouteLabel()
{
    return label();
}

void setResourceRouteLabel(const QString& value)
{
    label() = value;
}

QString ResourceRouteObserver::labelFor(const QString& settingsName, const QString& typeName)
{
    if (!settingsName.isEmpty())
        return settingsName;
    if (!typeName.isEmpty())
        return typeName;
    return QStringLiteral("unknown");
}

void ResourceRouteObserver::didPush(const QString& settingsName, const QString& typeName)
{
    setResourceRouteLabel(labelFor(settingsName, typeName));
}

void ResourceRouteObserver::didPop(const QString& settingsName, const QString& typeName)
{
    setResourceRouteLabel(labelFor(settingsName, typeName));
}

void ResourceRouteObserver::didRemove(const QString& settingsName, const QString& typeName)
{
    setResourceRouteLabel(labelFor(settingsName, typeName));
}

void ResourceRouteObserver::didReplace(const QString& settingsName, const QString& typeName)
{
    setResourceRouteLabel(labelFor(settingsName, typeName));
}
