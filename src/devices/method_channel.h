#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <stdexcept>

class PluginHost;

// Thrown by MethodChannel::invoke when the call did not end in success.
class MethodChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's end of a named method channel, with the standard method codec
// (plugins/include/brevindo/method_channel.h). Values travel as QVariant: null, bool, int,
// qint64, double, QString, QVariantList and QVariantMap (string keys).
class MethodChannel : public QObject {
    Q_OBJECT
public:
    struct Reply {
        enum class Kind { success, error, notImplemented, noPlugin, timedOut, malformed };
        Kind kind = Kind::noPlugin;
        QVariant value;
        QString errorCode;
        QString errorMessage;
        // A one-line description for logs and exceptions.
        QString describe(const QString& method) const;
    };

    MethodChannel(PluginHost& host, QString name, QObject* parent = nullptr);
    ~MethodChannel() override;

    const QString& name() const { return m_name; }

    // Sends a call and waits for its answer, at most `timeout` (a plug-in that never
    // answers must not hold its caller forever). Never throws.
    QCoro::Task<Reply> invokeMethod(QString method, QVariant arguments = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The success value; throws MethodChannelError for every other outcome.
    QCoro::Task<QVariant> invoke(QString method, QVariant arguments = {});

    // Calls from the plug-in; the reply, when asked for, is an empty success. One handler
    // per channel name in the program: a second channel's handler replaces the first.
    using CallHandler = std::function<void(const QString& method, const QVariant& arguments)>;
    void setMethodCallHandler(CallHandler handler);

private:
    PluginHost& m_host;
    QString m_name;
    bool m_handlesCalls = false;
};
