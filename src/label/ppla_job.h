#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where a PPLA job prints its graphic: four-digit row and column texts ("0000" .. "9999").
struct PplaCoords {
    std::string row = "0000";    // from the vertical offset
    std::string column = "0000"; // from the horizontal offset
};

// Label height and width commands of a PPLA job, without STX and CRLF ("M0400", "f799").
struct PplaHeader {
    std::string height;
    std::string width;
};

// The PPLA image job: stores a PCX file as graphic gfx0, prints it once at the given row
// and column, and deletes it again so that nothing of the label stays in the printer.
class PplaJob {
public:
    // Header of the generator for arbitrary images: "M0500" and "f326".
    static PplaHeader generatorHeader();

    // Header sized to the label: "M" + height dots zero-filled to at least 4 digits and
    // "f" + width dots (203 dpi). Throws std::invalid_argument unless both sizes are finite
    // and give 1 .. 65535 dots.
    static PplaHeader labelSizedHeader(double labelHeightMm = 50.0, double labelWidthMm = 100.0);

    // Offsets in millimetres to row (vertical) and column (horizontal) at 203 dpi, each
    // limited to 0 .. 9999. std::nullopt when either value is not finite.
    static std::optional<PplaCoords> coordsFromMm(double horizontalMm, double verticalMm);

    // The whole job stream around the PCX bytes.
    static std::vector<std::uint8_t> build(const std::vector<std::uint8_t>& pcx, const PplaHeader& header,
                                           const PplaCoords& coords);

    // The label-sized job (default label 100 x 50 mm) with the offsets as row and column;
    // offsets that are not finite print at row and column 0.
    static std::vector<std::uint8_t> wrapPcxIntoPpla(const std::vector<std::uint8_t>& pcx,
                                                     std::optional<double> labelHeightMm,
                                                     std::optional<double> labelWidthMm,
                                                     double horizontalOffsetMm = 0.0, double verticalOffsetMm = 0.0);
};
