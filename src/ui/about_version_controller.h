#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>

class AutoUpdater;

// What the platform says about the installed program.
struct PackageInfo {
    QString packageName;
    QString buildSignature;
};

// Logic of the About screen (`AboutVersionPage`): the version and build, the package and
// system information, and the "Verificar Atualizações" button. The package information is
// loaded when the page is created; the page shows a spinner until that ends either way.
class AboutVersionController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool packageLoaded READ packageLoaded NOTIFY changed)
    Q_PROPERTY(QString packageName READ packageName NOTIFY changed)
    Q_PROPERTY(QString buildSignature READ buildSignature NOTIFY changed)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString buildNumber READ buildNumber CONSTANT)
    Q_PROPERTY(QString fullVersion READ fullVersion CONSTANT)
    Q_PROPERTY(QString platform READ platform CONSTANT)
    Q_PROPERTY(QString platformVersion READ platformVersion CONSTANT)
    Q_PROPERTY(QString localeName READ localeName CONSTANT)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(QStringList releaseNotes READ releaseNotes CONSTANT)
public:
    using PackageSource = std::function<QCoro::Task<PackageInfo>()>;

    // updater: nullptr for the process's own.
    explicit AboutVersionController(QObject* parent = nullptr);
    ~AboutVersionController() override;

    // Where pages made from now on read the package information (tests).
    static void setDefaultPackageSource(PackageSource source);
    static PackageSource defaultPackageSource();
    void setUpdater(AutoUpdater* updater) { m_updater = updater; }
    void setConsole(std::function<void(const QString&)> console) { m_console = std::move(console); }

    bool loading() const { return m_loading; }
    bool packageLoaded() const { return m_packageLoaded; }
    QString packageName() const { return m_package.packageName; }
    QString buildSignature() const { return m_package.buildSignature; }
    static QString version();
    static QString buildNumber();
    static QString fullVersion() { return version() + QLatin1Char('+') + buildNumber(); }
    static QString platform();
    static QString platformVersion();
    static QString localeName();
    bool checking() const;
    static QStringList releaseNotes();

    QCoro::Task<void> load();
    QCoro::Task<void> _checkForUpdates();
    // The button: a short "checking" notice, the updater's check (not silent) and, when it
    // finds nothing newer, the "latest version" notice.
    Q_INVOKABLE void checkForUpdates();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void changed();
    void notice(const QString& text, const QString& kind, int durationMs);

private:
    AutoUpdater& _updater() const;

    PackageSource m_source;
    AutoUpdater* m_updater = nullptr;
    std::function<void(const QString&)> m_console;
    bool m_loading = true;
    bool m_packageLoaded = false;
    bool m_checking = false;
    PackageInfo m_package;
};
