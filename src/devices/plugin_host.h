#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct BvRegistrar;
struct BvMessenger;
class QLibrary;

// The program's side of the plug-in interface (plugins/include/brevindo/plugin_api.h):
// loads plug-in libraries from the program's folder, gives each a registrar, carries
// channel messages between the plug-ins and the program, watches descriptors for them
// and forwards top-level window messages to their delegates. Everything happens on the
// main thread; messages are delivered from the event loop, never inside the send.
//
// One process-wide instance. A plug-in that is missing, cannot be loaded or lacks its
// export is logged and skipped: whatever it would have answered is then unavailable.
class PluginHost : public QObject {
    Q_OBJECT
public:
    static PluginHost& instance();
    // Tests: destroys the process-wide host and its plug-ins; the next instance() is new.
    static void resetInstance();

    PluginHost();
    ~PluginHost() override;

    // Loads the library (a path without prefix or suffix is completed the platform's way)
    // and calls `registerExport(registrar)`. False, with a log line, on any failure.
    bool loadPlugin(const QString& name, const QString& libraryPath, const char* registerExport);
    // Registers a plug-in whose code is already in the process (linked in, or a test's):
    // calls `registerFunction(registrar)` as loadPlugin does after loading a library.
    using RegisterFunction = void (*)(BvRegistrar*);
    bool registerPlugin(const QString& name, RegisterFunction registerFunction);
    // The program's folder + name: "<dir>/libhotplex.so", "<dir>/hotplex.dll".
    static QString defaultPluginPath(const QString& name);
    QStringList loadedPlugins() const;

    // --- The program's end of the messenger.
    // Called with each message a plug-in sends on `channel`; `respond` (call it at most
    // once; an empty answer means not implemented) goes back to the plug-in when it asked
    // for a reply.
    using ProgramHandler = std::function<void(const QByteArray& message, const std::function<void(const QByteArray&)>& respond)>;
    void setProgramHandler(const QString& channel, ProgramHandler handler);
    // Sends to the plug-in that handles `channel`; `reply` gets its answer, or nullopt when
    // no plug-in handles the channel.
    void sendToPlugin(const QString& channel, const QByteArray& message, std::function<void(std::optional<QByteArray>)> reply);
    bool pluginHandles(const QString& channel) const;

    // Top-level window messages (the Windows window procedure hands them in). True when a
    // delegate consumed the message; *result is then its result.
    bool dispatchWindowMessage(void* window, quint32 message, quintptr wparam, qintptr lparam, qintptr* result);

    struct Registrar;
    struct PluginEnd;

private:
    friend struct HostApiFunctions;
    Registrar* registrarOf(BvRegistrar* c) const;
    bool _register(const QString& name, RegisterFunction registerFunction, std::unique_ptr<QLibrary> library);

    std::vector<std::unique_ptr<Registrar>> m_registrars;
    QHash<QString, std::shared_ptr<PluginEnd>> m_pluginHandlers;
    QHash<QString, ProgramHandler> m_programHandlers;
    std::unique_ptr<BvMessenger> m_messenger;
    int m_nextId = 0;
};
