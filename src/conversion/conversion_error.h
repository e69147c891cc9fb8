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

// The data is not a PDF at all (or so damaged that no reader could open it): the client
// sent the wrong file. The HTTP endpoints answer 400 for it and print nothing, instead of
// the blank label a PDF without usable pages gives.
class InvalidPdfError : public ConversionError {
public:
    using ConversionError::ConversionError;
};
