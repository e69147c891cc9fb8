#include "cli/settings_command.h"

#include "cli/cli_output.h"

#include "logging/log_sanitizer.h"
#include "settings/access_password.h"
#include "settings/settings_store.h"

#include <cstdio>
#include <optional>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

using cli::err;
using cli::out;

int usage(const QString& problem)
{
    err(QStringLiteral("brevindo settings: %1 (uso: settings get CHAVE | set CHAVE VALOR [--type text|bool|int] | set-password | list | remove CHAVE)")
            .arg(problem));
    return 2;
}

const char* typeName(SettingsStore::Type type)
{
    switch (type) {
    case SettingsStore::Type::Text: return "text";
    case SettingsStore::Type::Bool: return "bool";
    case SettingsStore::Type::Int: return "int";
    }
    return "text";
}

std::optional<SettingsStore::Type> parseType(const QString& name)
{
    if (name == QLatin1String("text"))
        return SettingsStore::Type::Text;
    if (name == QLatin1String("bool"))
        return SettingsStore::Type::Bool;
    if (name == QLatin1String("int"))
        return SettingsStore::Type::Int;
    return std::nullopt;
}

std::optional<bool> parseBool(const QString& text)
{
    const QString v = text.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("false") || v == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<QString> valueText(const SettingsStore& store, const QString& key)
{
    const auto type = store.typeOf(key);
    if (!type)
        return std::nullopt;
    switch (*type) {
    case SettingsStore::Type::Text: return store.getString(key);
    case SettingsStore::Type::Bool: {
        const auto v = store.getBool(key);
        return v ? std::optional<QString>(*v ? QStringLiteral("true") : QStringLiteral("false")) : std::nullopt;
    }
    case SettingsStore::Type::Int: {
        const auto v = store.getInt(key);
        return v ? std::optional<QString>(QString::number(*v)) : std::nullopt;
    }
    }
    return std::nullopt;
}

bool storeUnavailable(const SettingsStore& store)
{
    if (store.isOpen())
        return false;
    err(QStringLiteral("brevindo settings: o banco de configurações %1 não está disponível").arg(store.path()));
    return true;
}

int runGet(const QStringList& args)
{
    if (args.size() != 2)
        return usage(QStringLiteral("get recebe exatamente uma CHAVE"));
    auto& store = SettingsStore::instance();
    const auto value = valueText(store, args.at(1));
    if (!value) {
        if (storeUnavailable(store))
            return 1;
        err(QStringLiteral("brevindo settings: nenhuma configuração chamada \"%1\"").arg(args.at(1)));
        return 1;
    }
    out(*value);
    return 0;
}

int runSet(const QStringList& args)
{
    // Words that start with "--" are options; everything else is positional, so a value
    // such as "-5" stays a value.
    QStringList positional;
    std::optional<SettingsStore::Type> type;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& word = args.at(i);
        std::optional<SettingsStore::Type> chosen;
        if (word == QLatin1String("--type")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("--type precisa de text, bool ou int"));
            chosen = parseType(args.at(++i));
            if (!chosen)
                return usage(QStringLiteral("tipo desconhecido \"%1\" (text, bool ou int)").arg(args.at(i)));
        } else if (word.startsWith(QLatin1String("--type="))) {
            chosen = parseType(word.mid(7));
            if (!chosen)
                return usage(QStringLiteral("tipo desconhecido \"%1\" (text, bool ou int)").arg(word.mid(7)));
        } else if (word == QLatin1String("--text") || word == QLatin1String("--bool") || word == QLatin1String("--int")) {
            chosen = parseType(word.mid(2));
        } else if (word == QLatin1String("--")) {
            positional += args.mid(i + 1);
            break;
        } else if (word.startsWith(QLatin1String("--"))) {
            return usage(QStringLiteral("opção desconhecida \"%1\"").arg(word));
        } else {
            positional << word;
            continue;
        }
        if (type && *type != *chosen)
            return usage(QStringLiteral("mais de um tipo informado"));
        type = chosen;
    }
    if (positional.size() != 2)
        return usage(QStringLiteral("set recebe uma CHAVE e um VALOR"));
    const QString& key = positional.at(0);
    const QString& value = positional.at(1);
    if (key.isEmpty())
        return usage(QStringLiteral("a CHAVE não pode ser vazia"));
    // The access password is only ever stored hashed; a clear text here would lock the
    // screen (it refuses anything but a hash), so point at the command that hashes it.
    if (key == access_password::settingKey && !access_password::isHash(value))
        return usage(QStringLiteral("a senha de acesso é definida com \"settings set-password\""));

    auto& store = SettingsStore::instance();
    bool saved = false;
    switch (type.value_or(SettingsStore::Type::Text)) {
    case SettingsStore::Type::Text: saved = store.setString(key, value); break;
    case SettingsStore::Type::Bool: {
        const auto b = parseBool(value);
        if (!b)
            return usage(QStringLiteral("\"%1\" não é um booleano (true, false, 1 ou 0)").arg(value));
        saved = store.setBool(key, *b);
        break;
    }
    case SettingsStore::Type::Int: {
        bool ok = false;
        const qint64 n = value.trimmed().toLongLong(&ok, 10);
        if (!ok)
            return usage(QStringLiteral("\"%1\" não é um número inteiro").arg(value));
        saved = store.setInt(key, n);
        break;
    }
    }
    if (!saved) {
        err(QStringLiteral("brevindo settings: não foi possível salvar \"%1\" em %2").arg(key, store.path()));
        return 1;
    }
    return 0;
}

int runList(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("list não recebe argumentos"));
    auto& store = SettingsStore::instance();
    if (storeUnavailable(store))
        return 1;
    for (const QString& key : store.keys()) {
        const auto type = store.typeOf(key);
        const auto value = valueText(store, key);
        if (!type || !value)
            continue;
        // A listing ends up in terminals, scrollback and support tickets; secrets (the
        // cluster secret, the access password's hash) are only shown when asked for by name.
        const QString shown = logsafe::isSecretName(key) && !value->isEmpty() ? QStringLiteral("***") : *value;
        out(key + QLatin1Char('\t') + QLatin1String(typeName(*type)) + QLatin1Char('\t') + shown);
    }
    return 0;
}

int runRemove(const QStringList& args)
{
    if (args.size() != 2)
        return usage(QStringLiteral("remove recebe exatamente uma CHAVE"));
    auto& store = SettingsStore::instance();
    if (!store.remove(args.at(1))) {
        err(QStringLiteral("brevindo settings: não foi possível remover \"%1\" de %2").arg(args.at(1), store.path()));
        return 1;
    }
    return 0;
}

bool stdinIsTerminal()
{
#ifdef _WIN32
    return _isatty(0) != 0;
#else
    return isatty(0) != 0;
#endif
}

// Longest line read as a password; anything longer is refused rather than cut.
constexpr std::size_t maxPasswordBytes = 1024;

// One line from standard input, without its line end; nullopt at end of input before any
// character or when the line is too long.
std::optional<QString> readLine()
{
    std::string line;
    bool any = false;
    for (;;) {
        char c = 0;
#ifdef _WIN32
        const int n = _read(0, &c, 1);
#else
        const ssize_t n = ::read(0, &c, 1);
#endif
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        if (line.size() > maxPasswordBytes)
            return std::nullopt;
        line.push_back(c);
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromUtf8(line.data(), qsizetype(line.size()));
}

// Prompts on standard error and reads one line with the terminal's echo switched off.
std::optional<QString> promptHidden(const QString& prompt)
{
    const QByteArray text = prompt.toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool restore = GetConsoleMode(in, &mode) && SetConsoleMode(in, mode & ~DWORD(ENABLE_ECHO_INPUT));
    const auto line = readLine();
    if (restore)
        SetConsoleMode(in, mode);
#else
    termios old{};
    const bool restore = tcgetattr(0, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    const auto line = readLine();
    if (restore)
        tcsetattr(0, TCSAFLUSH, &old);
#endif
    return line;
}

int runSetPassword(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("set-password não recebe argumentos (a senha é lida da entrada)"));
    std::optional<QString> password;
    if (stdinIsTerminal()) {
        password = promptHidden(QStringLiteral("Nova senha: "));
        const auto again = password ? promptHidden(QStringLiteral("Confirme a senha: ")) : std::nullopt;
        if (password && again != password) {
            err(QStringLiteral("brevindo settings: as senhas não coincidem"));
            return 1;
        }
    } else {
        password = readLine();
    }
    if (!password || password->isEmpty()) {
        err(QStringLiteral("brevindo settings: nenhuma senha informada (ou mais de %1 bytes)").arg(maxPasswordBytes));
        return 1;
    }
    if (password->size() < access_password::minLength) {
        err(QStringLiteral("brevindo settings: a senha precisa ter pelo menos %1 caracteres").arg(access_password::minLength));
        return 1;
    }
    auto& store = SettingsStore::instance();
    if (storeUnavailable(store))
        return 1;
    if (!access_password::save(store, *password)) {
        err(QStringLiteral("brevindo settings: não foi possível salvar a senha de acesso em %1").arg(store.path()));
        return 1;
    }
    err(QStringLiteral("brevindo settings: senha de acesso salva"));
    return 0;
}

// The command's standard output is data (scripts read values from it), so the store's
// own reports (a locked or corrupt database) go to standard error while it runs.
class StoreReportsToStderr {
public:
    StoreReportsToStderr()
        : m_previous(SettingsStore::logHook())
    {
        SettingsStore::setLogHook([](SettingsStore::LogLevel, const QString& message, const std::optional<QString>& error) {
            err(QStringLiteral("brevindo settings: ") + message + (error ? QStringLiteral(" :: ") + *error : QString()));
        });
    }
    ~StoreReportsToStderr() { SettingsStore::setLogHook(std::move(m_previous)); }
    StoreReportsToStderr(const StoreReportsToStderr&) = delete;
    StoreReportsToStderr& operator=(const StoreReportsToStderr&) = delete;

private:
    SettingsStore::LogHook m_previous;
};

} // namespace

int runSettingsCommand(const QStringList& args)
{
    StoreReportsToStderr reports;
    if (args.isEmpty())
        return usage(QStringLiteral("falta o subcomando"));
    const QString& command = args.at(0);
    if (command == QLatin1String("get"))
        return runGet(args);
    if (command == QLatin1String("set"))
        return runSet(args);
    if (command == QLatin1String("set-password"))
        return runSetPassword(args);
    if (command == QLatin1String("list"))
        return runList(args);
    if (command == QLatin1String("remove"))
        return runRemove(args);
    return usage(QStringLiteral("subcomando desconhecido \"%1\"").arg(command));
}
