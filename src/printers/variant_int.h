#pragma once

#include <QVariant>

#include <optional>

// A USB id stored in a printer's details counts only when it was stored as a whole
// number; text such as "1234" does not.
inline std::optional<int> variantInt(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toInt();
    default:
        return std::nullopt;
    }
}
