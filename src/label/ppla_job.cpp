#include "label/ppla_job.h"

#include "label/label_math.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

std::string fourDigits(double dots)
{
    if (dots < 0)
        dots = 0;
    if (dots > 9999)
        dots = 9999;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(dots));
    return buf;
}

int labelDots(double mm, const char* what)
{
    if (!std::isfinite(mm))
        throw std::invalid_argument(std::string("Tamanho de etiqueta inválido (") + what + ")");
    const double dots = roundHalfAwayFromZero((mm / 25.4) * 203);
    if (!(dots >= 1 && dots <= 65535))
        throw std::invalid_argument(std::string("Tamanho de etiqueta inválido (") + what + "): "
                                    + formatLogNumber(mm) + " mm");
    return static_cast<int>(dots);
}

void append(std::vector<std::uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

PplaHeader PplaJob::generatorHeader()
{
    return {"M0500", "f326"};
}

PplaHeader PplaJob::labelSizedHeader(double labelHeightMm, double labelWidthMm)
{
    const int height = labelDots(labelHeightMm, "altura");
    const int width = labelDots(labelWidthMm, "largura");
    char buf[16];
    std::snprintf(buf, sizeof buf, "M%04d", height);
    return {buf, "f" + std::to_string(width)};
}

std::optional<PplaCoords> PplaJob::coordsFromMm(double horizontalMm, double verticalMm)
{
    if (!std::isfinite(horizontalMm) || !std::isfinite(verticalMm))
        return std::nullopt;
    const double row = roundHalfAwayFromZero(verticalMm * 203 / 25.4);
    const double column = roundHalfAwayFromZero(203 * horizontalMm / 25.4);
    if (!std::isfinite(row) || !std::isfinite(column))
        return std::nullopt;
    return PplaCoords{fourDigits(row), fourDigits(column)};
}

std::vector<std::uint8_t> PplaJob::build(const std::vector<std::uint8_t>& pcx, const PplaHeader& header,
                                         const PplaCoords& coords)
{
    const std::string stx = "\x02";
    const std::string crlf = "\r\n";
    std::vector<std::uint8_t> out;
    out.reserve(pcx.size() + 160);
    append(out, stx + "n" + crlf);
    append(out, stx + header.height + crlf);
    append(out, stx + "O0026" + crlf);
    append(out, stx + "V0" + crlf);
    append(out, stx + header.width + crlf);
    append(out, "\x01" "D" + crlf);
    append(out, stx + "ICPgfx0" + crlf);
    out.insert(out.end(), pcx.begin(), pcx.end());
    append(out, stx + "L" + crlf);
    append(out, "D11" + crlf + "A2" + crlf);
    append(out, "1Y11" + coords.row + coords.column + "8gfx0" + crlf);
    append(out, "Q0001" + crlf);
    append(out, stx + "E" + crlf);
    append(out, stx + "xCGgfx0" + crlf);
    append(out, stx + "Q" + crlf);
    return out;
}

std::vector<std::uint8_t> PplaJob::wrapPcxIntoPpla(const std::vector<std::uint8_t>& pcx,
                                                   std::optional<double> labelHeightMm,
                                                   std::optional<double> labelWidthMm, double horizontalOffsetMm,
                                                   double verticalOffsetMm)
{
    const PplaHeader header = labelSizedHeader(labelHeightMm.value_or(50.0), labelWidthMm.value_or(100.0));
    const PplaCoords coords = coordsFromMm(horizontalOffsetMm, verticalOffsetMm).value_or(PplaCoords{});
    return build(pcx, header, coords);
}
