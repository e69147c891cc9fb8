#include "devices/method_channel.h"

#include "brevindo/method_channel.h"
#include "devices/plugin_host.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace {

using bvplugin::Value;

QVariant toVariant(const Value& v)
{
    switch (v.type) {
    case Value::Type::null: return {};
    case Value::Type::boolean: return v.boolean;
    case Value::Type::int32: return static_cast<int>(v.integer);
    case Value::Type::int64: return static_cast<qint64>(v.integer);
    case Value::Type::real: return v.real;
    case Value::Type::string: return QString::fromStdString(v.text);
    case Value::Type::list: {
        QVariantList list;
        for (const Value& item : v.items)
            list << toVariant(item);
        return list;
    }
    case Value::Type::map: {
        QVariantMap map;
        for (size_t i = 0; i + 1 < v.items.size(); i += 2)
            if (v.items[i].type == Value::Type::string)
                map.insert(QString::fromStdString(v.items[i].text), toVariant(v.items[i + 1]));
        return map;
    }
    }
    return {};
}

Value fromVariant(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return {};
    case QMetaType::Bool: return Value::ofBool(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort: return Value::ofInt32(v.toInt());
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return Value::ofInt64(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return Value::ofDouble(v.toDouble());
    case QMetaType::QVariantList: {
        std::vector<Value> items;
        for (const QVariant& item : v.toList())
            items.push_back(fromVariant(item));
        return Value::ofList(std::move(items));
    }
    case QMetaType::QVariantMap: {
        std::vector<std::pair<std::string, Value>> entries;
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            entries.emplace_back(it.key().toStdString(), fromVariant(it.value()));
        return Value::ofMap(std::move(entries));
    }
    default: return Value::ofString(v.toString().toStdString());
    }
}

QByteArray bytesOf(const bvplugin::codec::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Carries one answer from the host's callback to the awaiting coroutine.
class PendingReply : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<QByteArray> bytes;
signals:
    void finished();
};

} // namespace

QString MethodChannel::Reply::describe(const QString& method) const
{
    switch (kind) {
    case Kind::success: return method + QStringLiteral(": sucesso");
    case Kind::error: return method + QStringLiteral(": erro ") + errorCode + (errorMessage.isEmpty() ? QString() : QStringLiteral(" - ") + errorMessage);
    case Kind::notImplemented: return method + QStringLiteral(": não implementado");
    case Kind::noPlugin: return method + QStringLiteral(": nenhum plug-in atende o canal");
    case Kind::timedOut: return method + QStringLiteral(": o plug-in não respondeu a tempo");
    case Kind::malformed: return method + QStringLiteral(": resposta mal formada");
    }
    return method;
}

MethodChannel::MethodChannel(PluginHost& host, QString name, QObject* parent) : QObject(parent), m_host(host), m_name(std::move(name))
{
}

MethodChannel::~MethodChannel()
{
    if (m_handlesCalls)
        m_host.setProgramHandler(m_name, nullptr);
}

QCoro::Task<MethodChannel::Reply> MethodChannel::invokeMethod(QString method, QVariant arguments, std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<PendingReply>();
    const QByteArray message = bytesOf(bvplugin::codec::encodeMethodCall(method.toStdString(), fromVariant(arguments)));
    std::weak_ptr<PendingReply> weak = pending;
    m_host.sendToPlugin(m_name, message, [weak](std::optional<QByteArray> answer) {
        if (auto p = weak.lock()) {
            p->done = true;
            p->bytes = std::move(answer);
            emit p->finished();
        }
    });
    if (!pending->done)
        co_await qCoro(pending.get(), &PendingReply::finished, timeout);
    Reply reply;
    if (!pending->done) {
        reply.kind = Reply::Kind::timedOut;
        co_return reply;
    }
    if (!pending->bytes) {
        reply.kind = Reply::Kind::noPlugin;
        co_return reply;
    }
    const QByteArray& bytes = *pending->bytes;
    const auto decoded = bvplugin::codec::decodeReply(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
    if (!decoded) {
        reply.kind = Reply::Kind::malformed;
        co_return reply;
    }
    switch (decoded->kind) {
    case bvplugin::MethodReply::Kind::success:
        reply.kind = Reply::Kind::success;
        reply.value = toVariant(decoded->value);
        break;
    case bvplugin::MethodReply::Kind::error:
        reply.kind = Reply::Kind::error;
        reply.value = toVariant(decoded->value);
        reply.errorCode = QString::fromStdString(decoded->errorCode);
        reply.errorMessage = QString::fromStdString(decoded->errorMessage);
        break;
    case bvplugin::MethodReply::Kind::notImplemented:
        reply.kind = Reply::Kind::notImplemented;
        break;
    }
    co_return reply;
}

QCoro::Task<QVariant> MethodChannel::invoke(QString method, QVariant arguments)
{
    const Reply reply = co_await invokeMethod(method, std::move(arguments));
    if (reply.kind != Reply::Kind::success)
        throw MethodChannelError(reply.describe(m_name + QLatin1Char('.') + method).toStdString());
    co_return reply.value;
}

void MethodChannel::setMethodCallHandler(CallHandler handler)
{
    m_handlesCalls = static_cast<bool>(handler);
    if (!handler) {
        m_host.setProgramHandler(m_name, nullptr);
        return;
    }
    const QPointer<MethodChannel> self(this);
    m_host.setProgramHandler(m_name, [self, handler = std::move(handler)](const QByteArray& message, const auto& respond) {
        const auto call = bvplugin::codec::decodeMethodCall(reinterpret_cast<const uint8_t*>(message.constData()),
                                                            static_cast<size_t>(message.size()));
        if (!call) {
            respond(bytesOf(bvplugin::codec::encodeError("bad_message", "mensagem mal formada")));
            return;
        }
        if (self)
            handler(QString::fromStdString(call->method), toVariant(call->arguments));
        respond(bytesOf(bvplugin::codec::encodeSuccess(Value())));
    });
}

#include "method_channel.moc"
