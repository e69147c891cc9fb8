#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

// An offer of a newer version, published when the operator is to be asked about it.
struct UpdateInfo {
    Q_GADGET
    Q_PROPERTY(QString currentVersion MEMBER currentVersion)
    Q_PROPERTY(QString version MEMBER version)
    Q_PROPERTY(QString changelog MEMBER changelog)
public:
    QString currentVersion;
    QString version;
    QString changelog;
};

namespace UpdateProgressTypes {
Q_NAMESPACE
enum class UpdateProgressType { downloading, installing, completed, error };
Q_ENUM_NS(UpdateProgressType)
} // namespace UpdateProgressTypes
using UpdateProgressType = UpdateProgressTypes::UpdateProgressType;

// One step of a download or installation, for the progress banner.
struct UpdateProgress {
    Q_GADGET
    Q_PROPERTY(UpdateProgressTypes::UpdateProgressType type MEMBER type)
    Q_PROPERTY(double progress MEMBER progress)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(QString filePath READ filePathText)
public:
    UpdateProgressType type = UpdateProgressType::downloading;
    double progress = 0.0; // 0.0-1.0; 0 when unknown
    QString message;
    std::optional<QString> filePath;

    QString filePathText() const { return filePath.value_or(QString()); }
};

Q_DECLARE_METATYPE(UpdateInfo)
Q_DECLARE_METATYPE(UpdateProgress)
