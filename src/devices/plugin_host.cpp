#include "devices/plugin_host.h"

#include "brevindo/plugin_api.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QPointer>
#include <QSocketNotifier>

#include <exception>

// The messenger handed to plug-ins; one per host.
struct BvMessenger {
    PluginHost* host = nullptr;
};

// One pending answer to a message a plug-in received.
struct BvResponseHandle {
    std::function<void(std::optional<QByteArray>)> reply;
};

struct PluginHost::PluginEnd {
    BvMessageHandler handler = nullptr;
    void* userData = nullptr;
};

struct PluginHost::Registrar {
    BvRegistrar c{};
    QString name;
    std::unique_ptr<QLibrary> library;
    struct Owned {
        void* object;
        BvDestroyFunction destroy;
    };
    std::vector<Owned> owned;
    struct Delegate {
        int32_t id;
        BvWindowProcDelegate function;
        void* userData;
    };
    std::vector<Delegate> delegates;
    QHash<int32_t, QSocketNotifier*> watches;
};

namespace {

const QString kCategory = QStringLiteral("device_manager");

std::unique_ptr<PluginHost>& hostSlot()
{
    static std::unique_ptr<PluginHost> host;
    return host;
}

QString pluginCategory(const QString& name)
{
    return QStringLiteral("plugin_") + name;
}

} // namespace

// The C function table: each entry finds the host object and forwards.
struct HostApiFunctions {
    // Registrars are only ever made by the process-wide host.
    static PluginHost* host(BvRegistrar* c) { return c ? hostSlot().get() : nullptr; }

    static BvMessenger* getMessenger(BvRegistrar* c)
    {
        PluginHost* h = host(c);
        return h ? h->m_messenger.get() : nullptr;
    }

    static void addPlugin(BvRegistrar* c, void* object, BvDestroyFunction destroy)
    {
        PluginHost* h = host(c);
        if (!h || !object)
            return;
        if (auto* r = h->registrarOf(c))
            r->owned.push_back({object, destroy});
    }

    static int32_t registerDelegate(BvRegistrar* c, BvWindowProcDelegate function, void* userData)
    {
        PluginHost* h = host(c);
        auto* r = h ? h->registrarOf(c) : nullptr;
        if (!r || !function)
            return -1;
        const int32_t id = h->m_nextId++;
        r->delegates.push_back({id, function, userData});
        return id;
    }

    static void unregisterDelegate(BvRegistrar* c, int32_t id)
    {
        PluginHost* h = host(c);
        if (auto* r = h ? h->registrarOf(c) : nullptr)
            std::erase_if(r->delegates, [id](const auto& d) { return d.id == id; });
    }

    static int32_t watchDescriptor(BvRegistrar* c, int descriptor, BvDescriptorCallback callback, void* userData)
    {
        PluginHost* h = host(c);
        auto* r = h ? h->registrarOf(c) : nullptr;
        if (!r || !callback || descriptor < 0)
            return -1;
        const int32_t id = h->m_nextId++;
        auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, h);
        QObject::connect(notifier, &QSocketNotifier::activated, h, [callback, userData, descriptor] { callback(descriptor, userData); });
        r->watches.insert(id, notifier);
        return id;
    }

    static void unwatchDescriptor(BvRegistrar* c, int32_t id)
    {
        PluginHost* h = host(c);
        if (auto* r = h ? h->registrarOf(c) : nullptr)
            delete r->watches.take(id);
    }

    static void log(BvRegistrar* c, int level, const char* message)
    {
        PluginHost* h = host(c);
        auto* r = h ? h->registrarOf(c) : nullptr;
        const QString text = QString::fromUtf8(message ? message : "");
        const QString category = pluginCategory(r ? r->name : QStringLiteral("desconhecido"));
        switch (level) {
        case BV_LOG_DEBUG: AppLogger::d(text, category); break;
        case BV_LOG_INFO: AppLogger::i(text, category); break;
        case BV_LOG_WARNING: AppLogger::w(text, category); break;
        default: AppLogger::e(text, std::nullopt, category); break;
        }
    }

    static void setMessageHandler(BvMessenger* m, const char* channel, BvMessageHandler handler, void* userData)
    {
        if (!m || !m->host || !channel)
            return;
        const QString name = QString::fromUtf8(channel);
        if (!handler) {
            m->host->m_pluginHandlers.remove(name);
            return;
        }
        auto end = std::make_shared<PluginHost::PluginEnd>();
        end->handler = handler;
        end->userData = userData;
        m->host->m_pluginHandlers.insert(name, std::move(end));
    }

    static int send(BvMessenger* m, const char* channel, const uint8_t* message, size_t size, BvReplyHandler reply, void* userData)
    {
        if (!m || !m->host || !channel)
            return -1;
        PluginHost* h = m->host;
        const QString name = QString::fromUtf8(channel);
        const QByteArray bytes(reinterpret_cast<const char*>(message), static_cast<qsizetype>(size));
        QMetaObject::invokeMethod(
            h,
            [h, name, bytes, reply, userData] {
                const auto respond = [reply, userData](const QByteArray& answer) {
                    if (reply)
                        reply(reinterpret_cast<const uint8_t*>(answer.constData()), static_cast<size_t>(answer.size()), userData);
                };
                const auto it = h->m_programHandlers.constFind(name);
                if (it == h->m_programHandlers.constEnd()) {
                    if (reply)
                        reply(nullptr, 0, userData);
                    return;
                }
                const PluginHost::ProgramHandler handler = it.value(); // may replace itself while running
                try {
                    handler(bytes, respond);
                } catch (const std::exception& e) {
                    AppLogger::e(QStringLiteral("Erro ao tratar mensagem do plug-in no canal ") + name, exceptionText(e), kCategory);
                }
            },
            Qt::QueuedConnection);
        return 0;
    }

    static void sendResponse(BvMessenger*, BvResponseHandle* response, const uint8_t* data, size_t size)
    {
        if (!response)
            return;
        std::unique_ptr<BvResponseHandle> owned(response);
        if (owned->reply)
            owned->reply(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    }

    static const BvHostApi table;
};

const BvHostApi HostApiFunctions::table = {
    BV_PLUGIN_API_VERSION,
    sizeof(BvHostApi),
    &HostApiFunctions::getMessenger,
    &HostApiFunctions::addPlugin,
    &HostApiFunctions::registerDelegate,
    &HostApiFunctions::unregisterDelegate,
    &HostApiFunctions::watchDescriptor,
    &HostApiFunctions::unwatchDescriptor,
    &HostApiFunctions::log,
    &HostApiFunctions::setMessageHandler,
    &HostApiFunctions::send,
    &HostApiFunctions::sendResponse,
};

PluginHost& PluginHost::instance()
{
    if (!hostSlot())
        hostSlot() = std::make_unique<PluginHost>();
    return *hostSlot();
}

void PluginHost::resetInstance()
{
    hostSlot().reset();
}

PluginHost::PluginHost() : m_messenger(std::make_unique<BvMessenger>())
{
    m_messenger->host = this;
}

PluginHost::~PluginHost()
{
    // Plug-ins go first, newest first, while the messenger they unregister from exists.
    // Their libraries stay mapped: code of theirs may still sit in queued events.
    for (auto it = m_registrars.rbegin(); it != m_registrars.rend(); ++it) {
        Registrar& r = **it;
        for (auto o = r.owned.rbegin(); o != r.owned.rend(); ++o)
            if (o->destroy)
                o->destroy(o->object);
        r.owned.clear();
        qDeleteAll(r.watches);
        r.watches.clear();
    }
    m_pluginHandlers.clear();
}

PluginHost::Registrar* PluginHost::registrarOf(BvRegistrar* c) const
{
    for (const auto& r : m_registrars)
        if (&r->c == c)
            return r.get();
    return nullptr;
}

QString PluginHost::defaultPluginPath(const QString& name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

QStringList PluginHost::loadedPlugins() const
{
    QStringList names;
    for (const auto& r : m_registrars)
        names << r->name;
    return names;
}

bool PluginHost::loadPlugin(const QString& name, const QString& libraryPath, const char* registerExport)
{
    auto library = std::make_unique<QLibrary>(libraryPath);
    if (!library->load()) {
        AppLogger::w(QStringLiteral("Plug-in ") + name + QStringLiteral(" não carregado (") + library->errorString()
                         + QStringLiteral("); recursos USB indisponíveis"),
                     kCategory);
        return false;
    }
    auto registerFunction = reinterpret_cast<RegisterFunction>(library->resolve(registerExport));
    if (!registerFunction) {
        AppLogger::e(QStringLiteral("Plug-in ") + name + QStringLiteral(" sem a função ") + QString::fromLatin1(registerExport),
                     library->errorString(), kCategory);
        ErrorLogger::logError(kCategory, library->errorString(), QStringLiteral("Plug-in sem função de registro"));
        library->unload();
        return false;
    }
    const QString file = library->fileName();
    if (!_register(name, registerFunction, std::move(library)))
        return false;
    AppLogger::i(QStringLiteral("Plug-in ") + name + QStringLiteral(" carregado de ") + file, kCategory);
    return true;
}

bool PluginHost::registerPlugin(const QString& name, RegisterFunction registerFunction)
{
    return registerFunction && _register(name, registerFunction, nullptr);
}

bool PluginHost::_register(const QString& name, RegisterFunction registerFunction, std::unique_ptr<QLibrary> library)
{
    if (this != hostSlot().get()) {
        // The C table reaches its host through the process-wide slot.
        AppLogger::e(QStringLiteral("Plug-in ") + name + QStringLiteral(" só pode ser registrado no host do processo"), std::nullopt, kCategory);
        return false;
    }
    auto registrar = std::make_unique<Registrar>();
    registrar->c.api = &HostApiFunctions::table;
    registrar->name = name;
    registrar->library = std::move(library);
    Registrar* raw = registrar.get();
    m_registrars.push_back(std::move(registrar));
    registerFunction(&raw->c);
    return true;
}

void PluginHost::setProgramHandler(const QString& channel, ProgramHandler handler)
{
    if (handler)
        m_programHandlers.insert(channel, std::move(handler));
    else
        m_programHandlers.remove(channel);
}

bool PluginHost::pluginHandles(const QString& channel) const
{
    return m_pluginHandlers.contains(channel);
}

void PluginHost::sendToPlugin(const QString& channel, const QByteArray& message, std::function<void(std::optional<QByteArray>)> reply)
{
    const QPointer<PluginHost> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, channel, message, reply = std::move(reply)]() mutable {
            if (!self)
                return;
            const auto it = self->m_pluginHandlers.constFind(channel);
            if (it == self->m_pluginHandlers.constEnd()) {
                if (reply)
                    reply(std::nullopt);
                return;
            }
            const std::shared_ptr<PluginEnd> end = it.value();
            auto* response = new BvResponseHandle{std::move(reply)};
            end->handler(self->m_messenger.get(), reinterpret_cast<const uint8_t*>(message.constData()), static_cast<size_t>(message.size()),
                         response, end->userData);
        },
        Qt::QueuedConnection);
}

bool PluginHost::dispatchWindowMessage(void* window, quint32 message, quintptr wparam, qintptr lparam, qintptr* result)
{
    for (const auto& r : m_registrars) {
        const auto delegates = r->delegates; // a delegate may unregister itself
        for (const auto& d : delegates) {
            intptr_t out = 0;
            if (d.function(window, message, wparam, lparam, &out, d.userData)) {
                if (result)
                    *result = out;
                return true;
            }
        }
    }
    return false;
}
