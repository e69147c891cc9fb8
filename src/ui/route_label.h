#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The name of the screen on top ("root" until the first navigation). The resource
// monitor reads it with every sample.
QString resourceRouteLabel();
void setResourceRouteLabel(const QString& label);

// Navigator observer: the QML navigator reports push, pop, remove and replace with the
// route that ends up on top; the label follows it.
class ResourceRouteObserver : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // `settingsName` is the route's name, `typeName` its component type; an empty
    // settings name falls back to the type name, and no route at all gives "unknown".
    Q_INVOKABLE void didPush(const QString& settingsName, const QString& typeName);
    Q_INVOKABLE void didPop(const QString& uncoveredSettingsName, const QString& uncoveredTypeName);
    Q_INVOKABLE void didRemove(const QString& uncoveredSettingsName, const QString& uncoveredTypeName);
    Q_INVOKABLE void didReplace(const QString& newSettingsName, const QString& newTypeName);

    static QString labelFor(const QString& settingsName, const QString& typeName);
};
