// The PPLA image job around a PCX file.
#include "label/pcx_encoder.h"
#include "label/ppla_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(PplaJob, WholeStreamInOrder)
{
    const std::vector<std::uint8_t> pcx = {0x0A, 0x05, 0x00, 0xFF, 0x02};
    const auto job = PplaJob::build(pcx, PplaJob::generatorHeader(), {"0000", "0024"});
    const std::string expected = std::string("\x02n\r\n\x02M0500\r\n\x02O0026\r\n\x02V0\r\n\x02" "f326\r\n\x01" "D\r\n"
                                             "\x02ICPgfx0\r\n")
        + std::string("\x0A\x05\x00\xFF\x02", 5)
        + "\x02L\r\nD11\r\nA2\r\n1Y11000000248gfx0\r\nQ0001\r\n\x02" "E\r\n\x02xCGgfx0\r\n\x02Q\r\n";
    EXPECT_EQ(text(job), expected);
}

TEST(PplaJob, LabelSizedHeader)
{
    const auto def = PplaJob::labelSizedHeader();
    EXPECT_EQ(def.height, "M0400");
    EXPECT_EQ(def.width, "f799");
    const auto small = PplaJob::labelSizedHeader(10, 5); // 80 rows, 40 columns
    EXPECT_EQ(small.height, "M0080");
    EXPECT_EQ(small.width, "f40");
    const auto tall = PplaJob::labelSizedHeader(2000, 100);
    EXPECT_EQ(tall.height, "M15984");
    EXPECT_THROW(PplaJob::labelSizedHeader(0, 100), std::invalid_argument);
    EXPECT_THROW(PplaJob::labelSizedHeader(50, std::nan("")), std::invalid_argument);
}

TEST(PplaJob, CoordinatesFromMillimetres)
{
    struct Case {
        double h, v;
        const char* row;
        const char* column;
    };
    const std::vector<Case> cases = {
        {0, 0, "0000", "0000"},
        {3, 0, "0000", "0024"},     // round(609 / 25.4) = 24
        {0, 3, "0024", "0000"},
        {-1, -0.01, "0000", "0000"}, // negative values clamp to 0
        {2000, 2000, "9999", "9999"},
        {1.5, 12.5, "0100", "0012"},
    };
    for (const auto& c : cases) {
        const auto coords = PplaJob::coordsFromMm(c.h, c.v);
        ASSERT_TRUE(coords.has_value());
        EXPECT_EQ(coords->row, c.row) << c.h << "," << c.v;
        EXPECT_EQ(coords->column, c.column) << c.h << "," << c.v;
    }
    EXPECT_FALSE(PplaJob::coordsFromMm(std::nan(""), 1).has_value());
    EXPECT_FALSE(PplaJob::coordsFromMm(1, INFINITY).has_value());
}

TEST(PplaJob, WrapPcxIntoLabelSizedJob)
{
    const auto pcx = PcxEncoder::encodePcx1Bpp(RgbaImage(16, 2), true, 128);
    const std::string job = text(PplaJob::wrapPcxIntoPpla(pcx, std::nullopt, std::nullopt));
    EXPECT_EQ(job.rfind("\x02n\r\n\x02M0400\r\n\x02O0026\r\n\x02V0\r\n\x02" "f799\r\n", 0), 0u);
    EXPECT_NE(job.find("\r\n1Y11000000008gfx0\r\n"), std::string::npos);
    EXPECT_NE(job.find(text(pcx)), std::string::npos);
    // Non-finite offsets print at the origin rather than failing the label.
    const std::string nanJob = text(PplaJob::wrapPcxIntoPpla(pcx, 50.0, 100.0, std::nan(""), 3));
    EXPECT_NE(nanJob.find("\r\n1Y11000000008gfx0\r\n"), std::string::npos);
    const std::string offset = text(PplaJob::wrapPcxIntoPpla(pcx, 30.0, 60.0, 3, 0));
    EXPECT_NE(offset.find("\x02M0240\r\n"), std::string::npos);
    EXPECT_NE(offset.find("\x02" "f480\r\n"), std::string::npos);
    EXPECT_NE(offset.find("\r\n1Y11000000248gfx0\r\n"), std::string::npos);
    // Nothing stays stored in the printer: the job ends by deleting gfx0.
    const std::string tail = "\x02xCGgfx0\r\n\x02Q\r\n";
    EXPECT_EQ(job.substr(job.size() - tail.size()), tail);
}
