#pragma once

#include <QString>

// What request data may look like in a log: a short prefix, with the values of
// secret-bearing names masked. Log files are read by support staff and shipped in log
// exports; a token or a megabyte of a client's data has no business there.
namespace logsafe {

// Request values (URIs, metadata, body previews, header values) keep this many characters.
constexpr qsizetype kValueChars = 200;
// No log line is longer than this, whatever it carries.
constexpr qsizetype kLineChars = 4000;

// True for names that carry secrets: containing "token", "password", "secret",
// "authorization" or "apikey" (any case; "-" and "_" ignored, so "api_key" and "X-Api-Key"
// count).
bool isSecretName(QStringView name);

// `text` with the value after every secret-bearing name masked as "***": name=value (query
// strings, forms), "name": value (JSON) and name: value (headers).
QString masked(const QString& text);

// Masked and cut to `maxChars`, with a note of how much was left out.
QString value(const QString& text, qsizetype maxChars = kValueChars);

// A whole log line: masked and cut to kLineChars.
QString line(const QString& text);

} // namespace logsafe
