#include "ui/update_banner.h"

#include "updates/auto_updater.h"

#include <cmath>

UpdateBanner::UpdateBanner(AutoUpdater* updater, UiClock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
{
    if (updater)
        connect(updater, &AutoUpdater::progressStream, this, &UpdateBanner::accept);
}

UpdateBanner::~UpdateBanner()
{
    if (m_clearTimer)
        m_clock.cancel(m_clearTimer);
}

void UpdateBanner::accept(const UpdateProgress& progress)
{
    const qint64 now = m_clock.nowMs();
    // The end of a download (progress 1.0) is never thinned out: the banner would stay on
    // the last percentage shown before it.
    const bool finishedDownload = progress.type == UpdateProgressType::downloading && progress.progress >= 1.0;
    if (progress.type == UpdateProgressType::downloading && !finishedDownload && m_lastAccepted
        && now - *m_lastAccepted < throttleMs)
        return;
    m_lastAccepted = now;
    m_current = progress;
    if (m_clearTimer) {
        m_clock.cancel(m_clearTimer);
        m_clearTimer = 0;
    }
    if (progress.type == UpdateProgressType::completed || progress.type == UpdateProgressType::error) {
        const qint64 delay = progress.type == UpdateProgressType::completed ? completedMs : errorMs;
        m_clearTimer = m_clock.schedule(delay, [this] {
            m_clearTimer = 0;
            if (m_mounted)
                _clear();
        });
    }
    emit changed();
}

void UpdateBanner::_clear()
{
    m_current.reset();
    emit changed();
}

QString UpdateBanner::kind() const
{
    if (!m_current)
        return {};
    switch (m_current->type) {
    case UpdateProgressType::downloading: return QStringLiteral("downloading");
    case UpdateProgressType::installing: return QStringLiteral("installing");
    case UpdateProgressType::completed: return QStringLiteral("completed");
    case UpdateProgressType::error: return QStringLiteral("error");
    }
    return {};
}

QString UpdateBanner::title() const
{
    if (!m_current)
        return {};
    switch (m_current->type) {
    case UpdateProgressType::downloading: return QStringLiteral("Baixando atualização");
    case UpdateProgressType::installing: return QStringLiteral("Instalando atualização");
    case UpdateProgressType::completed: return QStringLiteral("Atualização concluída");
    case UpdateProgressType::error: return QStringLiteral("Erro na atualização");
    }
    return {};
}

bool UpdateBanner::showsProgress() const
{
    return m_current && (m_current->type == UpdateProgressType::downloading || m_current->type == UpdateProgressType::installing);
}

QString UpdateBanner::percentText() const
{
    if (!m_current)
        return {};
    return QString::number(static_cast<int>(std::trunc(fraction() * 100.0))) + QStringLiteral("%");
}
