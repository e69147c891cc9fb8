#pragma once

#include <QString>
#include <QValidator>
#include <QtQml/qqmlregistration.h>

// Input filters of the add-printer and calibration text fields. Each one is a validator
// that never refuses an edit: it rewrites the text instead (the text field takes the
// rewritten text and cursor), so pasted or mistyped characters simply disappear.

// IPv4 address field: only digits and dots stay. An edit that had nothing to remove stands
// as typed (cursor where it was); otherwise the cleaned text replaces it, cursor at its end.
class IpAddressInputFormatter : public QValidator {
    Q_OBJECT
    QML_ELEMENT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// Decimal millimetre values: digits and one separator ("," or "." as typed, the first
// one); later separators and a leading run of separators are dropped. The result always
// replaces the text, cursor at its end. "5.0.1" -> "5.01", "1,2,3" -> "1,23", ",5" -> "5".
class NumberOnlyFormatter : public QValidator {
    Q_OBJECT
    QML_ELEMENT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
    static QString format(const QString& text);
};
