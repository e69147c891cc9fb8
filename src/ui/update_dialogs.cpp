#include "ui/update_dialogs.h"

#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "settings/settings_store.h"
#include "updates/auto_updater.h"

#include <cstdio>
#include <stdexcept>

namespace {

const QString kReadyKey = QStringLiteral("update_ready_for_install");
const QString kCategory = QStringLiteral("main");

} // namespace

UpdateDialogs::UpdateDialogs(AutoUpdater& updater, SettingsStore& store, QObject* parent)
    : QObject(parent)
    , m_updater(updater)
    , m_store(store)
    , m_permissions([]() -> QCoro::Task<bool> { co_return true; })
{
    connect(&m_updater, &AutoUpdater::updateStream, this, &UpdateDialogs::_showUpdateDialog);
    connect(&m_updater, &AutoUpdater::progressStream, this, &UpdateDialogs::onProgress);
}

UpdateDialogs::~UpdateDialogs() = default;

void UpdateDialogs::_say(const QString& line)
{
    if (m_console) {
        m_console(line);
        return;
    }
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void UpdateDialogs::onProgress(const UpdateProgress& progress)
{
    // Looked at before any thinning of download events: the last one of a download is the
    // one that carries the installer, and it must never be lost.
    if (progress.type == UpdateProgressType::downloading && progress.progress >= 1.0 && progress.filePath
        && !progress.filePath->isEmpty()) {
        m_installerPath = *progress.filePath;
        emit changed();
        _showInstallUpdateDialog();
    }
}

void UpdateDialogs::_showUpdateDialog(const UpdateInfo& info)
{
    if (m_installerPath) {
        _showInstallUpdateDialog();
        return;
    }
    m_info = info;
    m_updateDialogOpen = true;
    emit changed();
}

void UpdateDialogs::_showInstallUpdateDialog()
{
    if (!m_installerPath)
        return;
    // One question at a time: the installer replaces an offer still on screen.
    m_updateDialogOpen = false;
    m_installDialogOpen = true;
    emit changed();
}

void UpdateDialogs::_closeUpdateDialog()
{
    if (!m_updateDialogOpen)
        return;
    m_updateDialogOpen = false;
    emit changed();
}

void UpdateDialogs::ignoreVersion()
{
    const QString version = m_info.version;
    _closeUpdateDialog();
    m_updater.skipVersion(version);
}

void UpdateDialogs::later()
{
    _closeUpdateDialog();
}

void UpdateDialogs::dismissUpdateDialog()
{
    _closeUpdateDialog();
}

void UpdateDialogs::updateNow()
{
    _closeUpdateDialog();
    CrashGuard::detach(m_updater.startManualUpdate(), QStringLiteral("manual update"));
}

void UpdateDialogs::offerRestart()
{
    // An install dialog still open belongs to the version now installed.
    m_installDialogOpen = false;
    m_restartDialogOpen = true;
    emit changed();
}

void UpdateDialogs::restartNow()
{
    m_restartDialogOpen = false;
    emit changed();
    emit restartRequested();
}

void UpdateDialogs::restartLater()
{
    m_restartDialogOpen = false;
    emit changed();
}

void UpdateDialogs::postponeInstall()
{
    m_installDialogOpen = false;
    emit changed();
    _postponeInstallation();
}

void UpdateDialogs::installNow()
{
    m_installDialogOpen = false;
    emit changed();
    CrashGuard::detach(_installReadyUpdate(), QStringLiteral("install ready update"));
}

void UpdateDialogs::_postponeInstallation()
{
    try {
        if (!m_store.setBool(kReadyKey, false))
            throw std::runtime_error("não foi possível gravar " + kReadyKey.toStdString());
        emit notice(QStringLiteral("Instalação adiada. Você pode instalar a atualização mais tarde nas configurações."),
                    QStringLiteral("warning"), 0);
    } catch (...) {
        const QString error = exceptionText(std::current_exception());
        _say(QStringLiteral("Erro ao adiar instalação: ") + error);
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao adiar instalação"));
    }
}

QCoro::Task<void> UpdateDialogs::_installReadyUpdate()
{
    if (!m_installerPath) {
        emit notice(QStringLiteral("Erro: Arquivo de atualização não encontrado."), QStringLiteral("error"), 0);
        co_return;
    }
    QString failure;
    try {
        if (!m_store.setBool(kReadyKey, false))
            throw std::runtime_error("não foi possível gravar " + kReadyKey.toStdString());
        const bool granted = co_await m_permissions();
        if (!granted) {
            emit notice(QStringLiteral("Permissões necessárias não foram concedidas. Não é possível instalar a atualização."),
                        QStringLiteral("error"), 0);
            co_return;
        }
        m_updater.installDownloadedUpdate();
        co_return;
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    _say(QStringLiteral("Erro ao instalar atualização pronta: ") + failure);
    ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao instalar atualização pronta"));
    emit notice(QStringLiteral("Erro ao instalar atualização: ") + failure, QStringLiteral("error"), 0);
}

QCoro::Task<void> UpdateDialogs::_checkForReadyUpdate()
{
    try {
        // Only an installer downloaded by this run is offered: a path stored by an earlier
        // run may point at a file that is gone or was replaced since.
        if (m_store.getBool(kReadyKey).value_or(false))
            _showInstallUpdateDialog();
    } catch (...) {
        const QString error = exceptionText(std::current_exception());
        _say(QStringLiteral("Erro ao verificar atualização pronta: ") + error);
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao verificar atualização pronta"));
    }
    co_return;
}

QCoro::Task<void> UpdateDialogs::_checkForUpdatesOnStartup()
{
    QString failure;
    try {
        co_await _checkForReadyUpdate();
        co_await m_updater.checkForUpdatesOnStartup();
        co_return;
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    _say(QStringLiteral("Erro ao verificar atualizações no startup: ") + failure);
    ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao verificar atualizações no startup"));
}

void UpdateDialogs::checkForUpdatesOnStartup()
{
    CrashGuard::detach(_checkForUpdatesOnStartup(), QStringLiteral("start-up update check"));
}
