#pragma once

#include <QString>

#include <exception>

// The text of a caught failure for logs and answers: what() of a standard exception, the
// text of a thrown QString, `unknown` for anything else or no exception at all.
inline QString exceptionText(const std::exception_ptr& error, const QString& unknown = QStringLiteral("unknown error"))
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (const QString& text) {
        return text;
    } catch (...) {
    }
    return unknown;
}

inline QString exceptionText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}
