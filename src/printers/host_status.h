#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <optional>

// What a ZPL printer says about itself when asked with "~HS" (host status): three framed
// strings, <STX> fields separated by commas <ETX><CR><LF>.
struct HostStatus {
    bool paperOut = false;
    bool paused = false;
    bool bufferFull = false;
    bool headOpen = false;
    bool ribbonOut = false;
    int formatsInBuffer = 0;
    int labelsRemaining = 0;
};

namespace hoststatus {

// The query itself: a control command, taken by the printer at once even while it is busy.
inline constexpr char kQuery[] = "~HS";

// The three strings of a host-status answer, parsed strictly. Blanks around fields and
// around the frames (spaces, tabs, CR, LF) are tolerated; anything else that does not fit
// the documented layout (a missing or extra string, a wrong field count, a flag that is not
// 0 or 1, a number that is not digits, bytes outside the frames) gives nullopt: a reading
// that cannot be trusted is reported as unknown, never as a flag.
std::optional<HostStatus> parse(QByteArrayView answer);

// True once `received` holds three frame ends: the reader stops waiting and parses.
bool answerComplete(QByteArrayView received);

// The reasons a printer cannot print, in the operator's words: "Sem papel",
// "Cabeça aberta", "Pausada", "Sem ribbon" (in that order; empty when none applies).
QStringList reasonWords(const HostStatus& status);

} // namespace hoststatus
