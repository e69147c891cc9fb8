#include "http/http_types.h"

std::optional<QString> HttpHeaders::value(const QString& name) const
{
    std::optional<QString> result;
    for (const auto& [k, v] : m_items) {
        if (k.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (result)
            *result += QStringLiteral(", ") + v;
        else
            result = v;
    }
    return result;
}

QString HttpHeaders::value(const QString& name, const QString& fallback) const
{
    return value(name).value_or(fallback);
}

bool HttpHeaders::contains(const QString& name) const
{
    for (const auto& item : m_items)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void HttpHeaders::set(const QString& name, const QString& value)
{
    bool replaced = false;
    for (qsizetype i = 0; i < m_items.size();) {
        if (m_items[i].first.compare(name, Qt::CaseInsensitive) == 0) {
            if (!replaced) {
                m_items[i].second = value;
                replaced = true;
                ++i;
            } else {
                m_items.removeAt(i);
            }
        } else {
            ++i;
        }
    }
    if (!replaced)
        m_items.append({name, value});
}

void HttpHeaders::add(const QString& name, const QString& value)
{
    m_items.append({name, value});
}

void HttpHeaders::remove(const QString& name)
{
    m_items.removeIf([&](const QPair<QString, QString>& item) {
        return item.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

std::optional<QString> HttpRequest::queryValue(const QString& key) const
{
    for (const auto& [k, v] : query)
        if (k == key)
            return v;
    return std::nullopt;
}

QString HttpRequest::reqId() const
{
    const QVariant id = context.value(QStringLiteral("reqId"));
    const QString text = id.toString();
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<HttpStream> HttpStream::create()
{
    return std::shared_ptr<HttpStream>(new HttpStream());
}

HttpStream::~HttpStream() = default;

bool HttpStream::write(const QByteArray& data)
{
    if (!m_open)
        return false;
    if (!m_writer) {
        if (m_pending.size() + data.size() > maxPendingBytes) {
            close();
            return false;
        }
        m_pending += data;
        return true;
    }
    if (data.isEmpty())
        return true;
    if (!m_writer(data)) {
        close();
        return false;
    }
    return true;
}

void HttpStream::close()
{
    _finish(true);
}

void HttpStream::_attach(std::function<bool(const QByteArray&)> writer, std::function<void()> onClose)
{
    m_writer = std::move(writer);
    m_onClose = std::move(onClose);
    if (!m_open) {
        // Closed before the headers went out: the connection still has to end the body.
        if (auto cb = std::exchange(m_onClose, nullptr))
            cb();
        m_writer = nullptr;
        return;
    }
    if (!m_pending.isEmpty()) {
        const QByteArray pending = std::exchange(m_pending, QByteArray());
        write(pending);
    }
}

void HttpStream::_clientGone()
{
    _finish(false);
}

void HttpStream::_finish(bool notifyConnection)
{
    if (!m_open)
        return;
    m_open = false;
    m_pending.clear();
    // Listeners of closed() may drop the last other reference; stay alive until they return.
    const auto self = shared_from_this();
    m_writer = nullptr;
    auto onClose = std::exchange(m_onClose, nullptr);
    if (notifyConnection && onClose)
        onClose();
    emit closed();
}

// ---------------------------------------------------------------------------------------

std::optional<qint64> HttpResponse::contentLength() const
{
    if (stream)
        return std::nullopt;
    return body.size();
}

namespace {

constexpr auto kReplaceInvalid = nlohmann::ordered_json::error_handler_t::replace;

// True when the text goes into JSON as it stands: printable ASCII without quote or
// backslash. Checked in blocks without an early exit so that the compiler can vectorise it;
// label previews and printer code run to megabytes.
bool needsNoEscaping(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    constexpr std::size_t kBlock = 64;
    for (; i + kBlock <= n; i += kBlock) {
        unsigned bad = 0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            const unsigned char c = p[i + j];
            bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '"')
                | static_cast<unsigned>(c == '\\');
        }
        if (bad)
            return false;
    }
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            return false;
    }
    return true;
}

void appendString(std::string& out, const std::string& text)
{
    if (needsNoEscaping(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += nlohmann::ordered_json(text).dump(-1, ' ', false, kReplaceInvalid);
    }
}

// Writes exactly what the library's compact dump writes; only the strings take a shortcut.
void appendJson(std::string& out, const nlohmann::ordered_json& value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendString(out, it.key());
            out += ':';
            appendJson(out, it.value());
        }
        out += '}';
        break;
    }
    case nlohmann::ordered_json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            appendJson(out, element);
        }
        out += ']';
        break;
    }
    case nlohmann::ordered_json::value_t::string:
        appendString(out, value.get_ref<const std::string&>());
        break;
    default:
        out += value.dump(-1, ' ', false, kReplaceInvalid);
        break;
    }
}

} // namespace

QByteArray jsonBytes(const nlohmann::ordered_json& value)
{
    std::string text;
    appendJson(text, value);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& value)
{
    HttpResponse r;
    r.status = status;
    r.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    r.body = jsonBytes(value);
    return r;
}

HttpResponse HttpResponse::jsonError(int status, const QString& error, const QString& message)
{
    nlohmann::ordered_json body;
    body["error"] = error.toStdString();
    body["message"] = message.toStdString();
    return json(status, body);
}

HttpResponse HttpResponse::text(int status, const QString& text, const QString& contentType)
{
    HttpResponse r;
    r.status = status;
    r.headers.set(QStringLiteral("Content-Type"), contentType);
    r.body = text.toUtf8();
    return r;
}

HttpResponse HttpResponse::bytes(int status, const QByteArray& data, const QString& contentType)
{
    HttpResponse r;
    r.status = status;
    r.headers.set(QStringLiteral("Content-Type"), contentType);
    r.body = data;
    return r;
}

HttpResponse HttpResponse::streaming(int status, std::shared_ptr<HttpStream> stream)
{
    HttpResponse r;
    r.status = status;
    r.stream = std::move(stream);
    return r;
}
