#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// What a ZPL printer says about itself when asked with "~HI" (host identification).
struct HostIdentification {
    QString model;    // "ZD421-203dpi"
    QString firmware; // "V84.20.18Z"
    int dpi = 0;      // from the printhead's dots per millimetre; 0 when not one of the known ones
};

namespace hostid {

inline constexpr char kQuery[] = "~HI";

// The answer, as the ZPL II Programming Guide describes it under "~HI Host
// Identification": one frame
//     <STX>XXXXXX,V1.0.0,dpm,000KB,X<ETX>
// with the printer model, the firmware version, the printhead's dots per millimetre
// (6 = 152 dpi, 8 = 203 dpi, 12 = 300 dpi, 24 = 600 dpi), the memory and the options
// the printer recognises. Printers append CR LF and some leave out the trailing option
// field. nullopt when there is no whole frame, fewer than three fields, or an empty model.
std::optional<HostIdentification> parse(QByteArrayView answer);

// True once `received` holds a frame end: the reader stops waiting.
bool answerComplete(QByteArrayView received);

} // namespace hostid
