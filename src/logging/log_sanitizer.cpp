#include "logging/log_sanitizer.h"

#include <QRegularExpression>

namespace logsafe {

namespace {

const char* const kSecretWords[] = {"token", "password", "secret", "authorization", "apikey"};

bool mentionsSecret(const QString& text)
{
    for (const char* word : kSecretWords)
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    // "api_key", "api-key"
    return text.contains(QLatin1String("api_key"), Qt::CaseInsensitive)
           || text.contains(QLatin1String("api-key"), Qt::CaseInsensitive);
}

const QRegularExpression& secretPattern()
{
    // A name (optionally quoted) containing a secret word, then "=", ":" or "\":", then its
    // value: a quoted string (possibly cut off), or everything up to a separator.
    static const QRegularExpression pattern(
        QStringLiteral(R"((["']?)([A-Za-z0-9_.\-]*(?:token|password|secret|authorization|api[_\-]?key)[A-Za-z0-9_.\-]*)\1)"
                       R"((\s*[:=]\s*))"
                       R"(("(?:[^"\\]|\\.)*"?|'[^']*'?|(?:Bearer|Basic)\s+[^\s&,;}"]*|[^\s&,;}"]*))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

} // namespace

bool isSecretName(QStringView name)
{
    QString plain = name.toString().toLower();
    plain.remove(QLatin1Char('-'));
    plain.remove(QLatin1Char('_'));
    for (const char* word : kSecretWords)
        if (plain.contains(QLatin1String(word)))
            return true;
    return false;
}

QString masked(const QString& text)
{
    if (!mentionsSecret(text))
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    auto it = secretPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(from, m.capturedStart(4) - from);
        const QString value = m.captured(4);
        if (value.startsWith(QLatin1Char('"')))
            out += QStringLiteral("\"***\"");
        else if (value.startsWith(QLatin1Char('\'')))
            out += QStringLiteral("'***'");
        else
            out += QStringLiteral("***");
        from = m.capturedEnd(4);
    }
    out += QStringView(text).mid(from);
    return out;
}

QString value(const QString& text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return masked(text);
    // Masking looks at a bounded window only: a megabyte of input costs no more than a
    // short one, and a secret cut at the window's end is still masked (an open quote
    // counts as a value).
    return masked(text.left(maxChars * 4)).left(maxChars) + QStringLiteral("…[+")
           + QString::number(text.size() - maxChars) + QStringLiteral(" caracteres]");
}

QString line(const QString& text)
{
    return value(text, kLineChars);
}

} // namespace logsafe
