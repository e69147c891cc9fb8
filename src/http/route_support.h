#pragma once

#include "http/http_types.h"

#include <QElapsedTimer>
#include <QString>

// Small pieces every route handler's log lines share.
namespace routes {

// "[" + request id + "] ", the prefix of a handler's log lines.
inline QString tag(const HttpRequest& request)
{
    return QLatin1Char('[') + request.reqId() + QStringLiteral("] ");
}

// A header's value, "-" when the request has none.
inline QString headerOrDash(const HttpRequest& request, const QString& name)
{
    return request.header(name).value_or(QStringLiteral("-"));
}

inline QString contentTypeOf(const HttpRequest& request)
{
    return headerOrDash(request, QStringLiteral("content-type"));
}

// Whole milliseconds since the handler started.
inline QString elapsed(const QElapsedTimer& timer)
{
    return QString::number(timer.elapsed());
}

} // namespace routes
