#include "logging/log_sanitizer.h"

#include <QRegularExpression>

namespace logsafe {

namespace {

const char* const kSecretWords[] = {"token", "password", "secret", "authorization", "apikey"};

// Whether `word` (lower-case ASCII) starts at p[0], in any letter case.
bool wordAt(const QChar* p, qsizetype left, const char* word)
{
    for (qsizetype i = 0; word[i] != 0; ++i) {
        if (i >= left)
            return false;
        char16_t c = p[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        if (c != static_cast<unsigned char>(word[i]))
            return false;
    }
    return true;
}

bool mentionsSecret(const QString& text)
{
    // Every line of every request passes here, so one pass looks at each character once and
    // compares words only where one of their first letters stands.
    const QChar* p = text.constData();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i].unicode();
        switch (c | 0x20) {
        case u't':
            if (wordAt(p + i, n - i, "token"))
                return true;
            break;
        case u'p':
            if (wordAt(p + i, n - i, "password"))
                return true;
            break;
        case u's':
            if (wordAt(p + i, n - i, "secret"))
                return true;
            break;
        case u'a':
            // "api_key", "api-key" too
            if (wordAt(p + i, n - i, "authorization") || wordAt(p + i, n - i, "apikey") || wordAt(p + i, n - i, "api_key")
                || wordAt(p + i, n - i, "api-key"))
                return true;
            break;
        default:
            // The Kelvin sign and the long s fold to "k" and "s" in a case-blind match, as the
            // pattern below sees them: such a line is left to the pattern.
            if (c == 0x212A || c == 0x017F)
                return true;
            break;
        }
    }
    return false;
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
