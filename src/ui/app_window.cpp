#include "ui/app_window.h"

#include "ui/home_controller.h"
#include "ui/route_label.h"

#include <QDir>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

Shell& Shell::instance()
{
    static Shell shell;
    return shell;
}

namespace {
void loadIconFont()
{
    // Icons are drawn by ligature name ("settings", "print") from the Material icon font.
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    const QStringList candidates{
        QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"),
        QStringLiteral("/usr/share/fonts/opentype/material-design-icons-iconfont/MaterialIcons-Regular.otf"),
    };
    for (const QString& path : candidates) {
        if (QFile::exists(path) && QFontDatabase::addApplicationFont(path) >= 0)
            return;
    }
}
} // namespace

std::unique_ptr<QQmlApplicationEngine> openMainWindow(HomeController* home, ResourceRouteObserver* routes)
{
    loadIconFont();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("homeController"), home);
    engine->rootContext()->setContextProperty(QStringLiteral("routeObserver"), routes);
    engine->rootContext()->setContextProperty(QStringLiteral("shell"), &Shell::instance());
    engine->load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    return engine;
}
