#include "ui/about_version_controller.h"

#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "updates/auto_updater.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QSysInfo>

#include <qcoro/qcoroprocess.h>

#include <cstdio>
#include <stdexcept>

namespace {

// The package that installed the running program, as the package manager reports it.
QCoro::Task<PackageInfo> packageOfThisProgram()
{
    QProcess query;
    query.setProgram(QStringLiteral("dpkg-query"));
    query.setArguments({QStringLiteral("-S"), QCoreApplication::applicationFilePath()});
    query.setProcessChannelMode(QProcess::SeparateChannels);
    const bool started = co_await qCoro(query).start();
    if (!started)
        throw std::runtime_error("dpkg-query não pôde ser executado: " + query.errorString().toStdString());
    const bool finished = co_await qCoro(query).waitForFinished(std::chrono::milliseconds(5000));
    if (!finished) {
        query.kill();
        query.waitForFinished(1000);
        throw std::runtime_error("dpkg-query não respondeu em 5 s");
    }
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        throw std::runtime_error("o programa não foi instalado por um pacote (" + QCoreApplication::applicationFilePath().toStdString() + ")");
    // "brevindo: /usr/bin/brevindo" (several packages are separated by commas).
    const QString line = QString::fromUtf8(query.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    const QString name = line.section(QLatin1Char(':'), 0, 0).section(QLatin1Char(','), 0, 0).trimmed();
    if (name.isEmpty())
        throw std::runtime_error("resposta inesperada do dpkg-query");
    // Debian packages carry no signature of their build; the field stays empty, as on Windows.
    co_return PackageInfo{name, QString()};
}

AboutVersionController::PackageSource& defaultSource()
{
    static AboutVersionController::PackageSource source = packageOfThisProgram;
    return source;
}

} // namespace

AboutVersionController::AboutVersionController(QObject* parent)
    : QObject(parent)
    , m_source(defaultSource())
{
}

AboutVersionController::~AboutVersionController() = default;

void AboutVersionController::setDefaultPackageSource(PackageSource source)
{
    defaultSource() = source ? std::move(source) : PackageSource(packageOfThisProgram);
}

AboutVersionController::PackageSource AboutVersionController::defaultPackageSource()
{
    return defaultSource();
}

QString AboutVersionController::version()
{
    return AutoUpdater::currentVersion();
}

QString AboutVersionController::buildNumber()
{
    return QStringLiteral("2");
}

QString AboutVersionController::platform()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QSysInfo::kernelType();
#endif
}

QString AboutVersionController::platformVersion()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelVersion() + QLatin1Char(')');
}

QString AboutVersionController::localeName()
{
    return QLocale::system().name();
}

QStringList AboutVersionController::releaseNotes()
{
    return {
        QStringLiteral("Otimização de performance ZPL: conversão ~300-400ms (antes ~7800ms)"),
        QStringLiteral("Correção de impressão duplicada (race condition no LeaderPrintQueue)"),
        QStringLiteral("Endpoint /health agora retorna versão da aplicação"),
        QStringLiteral("Suporte a dimensões customizadas de etiqueta via pageSizeMm (compat. 100x50mm)"),
    };
}

AutoUpdater& AboutVersionController::_updater() const
{
    return m_updater ? *m_updater : AutoUpdater::instance();
}

bool AboutVersionController::checking() const
{
    return m_checking || _updater().isChecking();
}

void AboutVersionController::componentComplete()
{
    connect(&_updater(), &AutoUpdater::checkingChanged, this, &AboutVersionController::changed);
    CrashGuard::detach(load(), QStringLiteral("about package info"));
}

QCoro::Task<void> AboutVersionController::load()
{
    QPointer<AboutVersionController> self(this);
    QString failure;
    PackageInfo info;
    try {
        info = co_await m_source();
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        m_package = info;
        m_packageLoaded = true;
    } else {
        const QString line = QStringLiteral("Erro ao carregar informações do pacote: ") + failure;
        if (m_console)
            m_console(line);
        else
            std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        ErrorLogger::logError(QStringLiteral("about_version"), failure, QStringLiteral("Erro ao carregar informações do pacote"));
    }
    m_loading = false;
    emit changed();
}

void AboutVersionController::checkForUpdates()
{
    // A check already under way would answer "nothing newer" at once without asking the
    // server; the button waits for it instead.
    if (checking())
        return;
    CrashGuard::detach(_checkForUpdates(), QStringLiteral("about update check"));
}

QCoro::Task<void> AboutVersionController::_checkForUpdates()
{
    QPointer<AboutVersionController> self(this);
    m_checking = true;
    emit changed();
    emit notice(QStringLiteral("Verificando atualizações..."), QString(), 1000);
    bool newer = false;
    QString failure;
    try {
        newer = co_await _updater().checkForUpdates(false);
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!self)
        co_return;
    m_checking = false;
    emit changed();
    if (!failure.isEmpty()) {
        ErrorLogger::logError(QStringLiteral("about_version"), failure, QStringLiteral("Erro ao verificar atualizações"));
        emit notice(QStringLiteral("Erro ao verificar atualizações: ") + failure, QStringLiteral("error"), 0);
        co_return;
    }
    // A newer version reaches the operator through the update dialog or the banner.
    if (!newer)
        emit notice(QStringLiteral("Você já está usando a versão mais recente."), QString(), 4000);
}
