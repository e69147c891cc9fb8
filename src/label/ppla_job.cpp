#include "label/ppla_job.h"

#include "label/label_math.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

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

} // namespace

PplaHeader PplaJob::generatorHeader()
{
    return {"M0500", "f326"};
}

PplaHeader PplaJob::labelSizedHeader(double labelHeightMm, double labelWidthMm)
{
    const int height = labelDots(labelHeightMm, "altura");
    const int width = labelDots(labelWidthMm, "largura");
    char heightText[16];
    char widthText[16];
    std::snprintf(heightText, sizeof heightText, "M%04d", height);
    std::snprintf(widthText, sizeof widthText, "f%d", width);
    return {heightText, widthText};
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
    std::vector<std::uint8_t> out;
    out.reserve(pcx.size() + 160);
    // A command line: optional lead byte (STX 0x02 or SOH 0x01), the text pieces, CRLF.
    auto line = [&out](char lead, std::initializer_list<std::string_view> pieces) {
        if (lead)
            out.push_back(static_cast<std::uint8_t>(lead));
        for (std::string_view piece : pieces)
            out.insert(out.end(), piece.begin(), piece.end());
        out.push_back('\r');
        out.push_back('\n');
    };
    constexpr char stx = 0x02;
    constexpr char soh = 0x01;
    line(stx, {"n"});
    line(stx, {header.height});
    line(stx, {"O0026"});
    line(stx, {"V0"});
    line(stx, {header.width});
    line(soh, {"D"});
    line(stx, {"ICPgfx0"});
    out.insert(out.end(), pcx.begin(), pcx.end());
    line(stx, {"L"});
    line(0, {"D11"});
    line(0, {"A2"});
    line(0, {"1Y11", coords.row, coords.column, "8gfx0"});
    line(0, {"Q0001"});
    line(stx, {"E"});
    line(stx, {"xCGgfx0"});
    line(stx, {"Q"});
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
