/*
 * Implements the two rewriting validators declared in the header. Both always answer Acceptable
 * and change the text in place instead of refusing it.
 */
#include "ui/input_formatters.h"

QValidator::State IpAddressInputFormatter::validate(QString& input, int& pos) const
{
    QString cleaned;
    cleaned.reserve(input.size());
    for (const QChar c : std::as_const(input))
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.'))
            cleaned.append(c);
    // Comparing sizes is enough because cleaning only removes characters. Equal sizes mean nothing
    // was removed, and the cursor stays where it was.
    if (cleaned.size() != input.size()) {
        input = cleaned;
        pos = static_cast<int>(cleaned.size());
    }
    return Acceptable;
}

QString NumberOnlyFormatter::format(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool separatorKept = false;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            out.append(c);
        } else if (c == QLatin1Char(',') || c == QLatin1Char('.')) {
            // The first separator stays as typed; any later one goes.
            if (!separatorKept) {
                out.append(c);
                separatorKept = true;
            }
        }
    }
    // Leading separators are stripped only after the loop, so a later separator does not take
    // their place: ",5.3" becomes ",53" and then "53".
    qsizetype lead = 0;
    while (lead < out.size() && (out.at(lead) == QLatin1Char(',') || out.at(lead) == QLatin1Char('.')))
        ++lead;
    return out.mid(lead);
}

QValidator::State NumberOnlyFormatter::validate(QString& input, int& pos) const
{
    input = format(input);
    // The cursor always moves to the end, even after an edit in the middle.
    pos = static_cast<int>(input.size());
    return Acceptable;
}
