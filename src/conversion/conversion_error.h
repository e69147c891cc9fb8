#pragma once

#include <QString>

#include <stdexcept>

// A conversion that cannot be done with the data it was given (an image that does not
// decode, a PDF without usable pages, an unknown printer protocol). The text is the one the
// endpoints pass on to the client.
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const QString& message) : std::runtime_error(message.toStdString()) {}
    using std::runtime_error::runtime_error;
};
