// The real cluster card, offscreen, as the Advanced settings screen shows it, run inside one
// workstation of the e2e network against that workstation's own API on loopback. It waits
// for the card's first answer, prints what the card shows as one JSON object on standard
// output, and saves a screenshot of it.
//
//     cluster_card_driver PORT SCREENSHOT.png
//
// Exit 0 when the card shows a status document, 1 when it shows an error, 2 on a usage or
// loading failure.
#include "ui/app_window.h"
#include "ui/cluster_card_controller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using ojson = nlohmann::ordered_json;

const char* kHost = R"(
import QtQuick
import QtQuick.Controls.Basic
import Brevindo
ApplicationWindow {
    property int apiPort
    width: 1280
    height: 800
    visible: true
    color: Theme.colors.slate50
    font.family: Theme.fontFamily
    ClusterCard {
        objectName: "card"
        x: (parent.width - width) / 2
        y: Theme.layout.paddingXXL
        width: Math.min(Theme.layout.contentMaxWidth, parent.width - 2 * Theme.layout.pageMargin)
        serverRunning: true
        port: apiPort
    }
}
)";

void visit(QQuickItem* item, const std::function<void(QQuickItem*)>& f)
{
    f(item);
    for (QQuickItem* child : item->childItems())
        visit(child, f);
}

// Whether the item and all its ancestors are visible.
bool shown(QQuickItem* item)
{
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible())
            return false;
    return true;
}

QString textOf(QQuickItem* root, const QString& name)
{
    QString text;
    visit(root, [&](QQuickItem* i) {
        if (text.isNull() && i->objectName() == name && shown(i))
            text = i->property("text").toString();
    });
    return text;
}

std::string s(const QString& q)
{
    return q.toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool portOk = false;
    const int port = args.value(1).toInt(&portOk);
    if (args.size() != 3 || !portOk) {
        std::fputs("uso: cluster_card_driver PORTA CAPTURA.png\n", stderr);
        return 2;
    }
    for (const char* font : {"/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
                             "/usr/share/fonts/opentype/material-design-icons-iconfont/MaterialIcons-Regular.otf"})
        if (QFile::exists(QString::fromLatin1(font)) && QFontDatabase::addApplicationFont(QString::fromLatin1(font)) >= 0)
            break;
    registerBrevindoQmlTypes();
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QStringLiteral("qrc:/cluster-card-driver.qml")));
    std::unique_ptr<QObject> root(component.createWithInitialProperties({{QStringLiteral("apiPort"), port}}));
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 2;
    }
    QQuickItem* card = nullptr;
    visit(window->contentItem(), [&](QQuickItem* i) {
        if (!card && i->objectName() == QLatin1String("card"))
            card = i;
    });
    auto* controller = card ? card->property("controller").value<ClusterCardController*>() : nullptr;
    if (!controller) {
        std::fputs("o cartão não foi criado\n", stderr);
        return 2;
    }

    // The card asks once when it is created; its request gives up after 5 s by itself.
    QElapsedTimer timer;
    timer.start();
    while ((controller->loading() || (!controller->hasDocument() && controller->errorText().isEmpty())) && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let the rows lay out before reading and grabbing them.
    timer.restart();
    while (timer.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    ojson out{{"error", s(controller->errorText())},
              {"printerKey", s(textOf(card, QStringLiteral("clusterPrinterKey")))},
              {"role", s(textOf(card, QStringLiteral("clusterRoleChipText")))},
              {"leaderId", s(textOf(card, QStringLiteral("clusterLeader")))},
              {"self", s(textOf(card, QStringLiteral("clusterSelfNodeId")))},
              {"secret", s(textOf(card, QStringLiteral("clusterSecretState")))},
              {"peers", ojson::array()}};
    // The rows as the card draws them.
    visit(card, [&](QQuickItem* row) {
        if (row->objectName() != QLatin1String("clusterPeerRow") || !shown(row))
            return;
        out["peers"].push_back({{"nodeId", s(textOf(row, QStringLiteral("clusterPeerNodeId")))},
                                {"printer", s(textOf(row, QStringLiteral("clusterPeerPrinterChipText")))},
                                {"leader", !textOf(row, QStringLiteral("clusterPeerLeaderChipText")).isEmpty()},
                                {"detail", s(textOf(row, QStringLiteral("clusterPeerDetail")))}});
    });
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    window->grabWindow().save(args.at(2));
    return controller->hasDocument() ? 0 : 1;
}
