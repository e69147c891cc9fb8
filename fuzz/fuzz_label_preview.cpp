// The label preview reader under hostile printer code: raw bytes, and ZPL / PPLA jobs
// wrapped around the input (so the fuzzer reaches the graphic data without first finding
// the commands). No crash, no sanitizer report, and every raster it answers has the size
// its dots say and stays within the bounds.
#include "label/label_preview.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_label_preview: %s\n", what);
    std::abort();
}

void check(const std::string& job)
{
    const std::optional<LabelRaster> raster = labelpreview::decode(job);
    (void)labelpreview::countPages(job);
    (void)labelpreview::hasImage(job);
    if (!raster)
        return;
    if (raster->width < 1 || raster->height < 1 || raster->width > labelpreview::kMaxSide || raster->height > labelpreview::kMaxSide)
        fail("raster outside the bounds");
    if (raster->dots.size() != static_cast<std::size_t>(raster->width) * static_cast<std::size_t>(raster->height))
        fail("raster size does not match its sides");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange<int>(0, 3);
    const int perRow = in.ConsumeIntegralInRange<int>(1, 64);
    const int rows = in.ConsumeIntegralInRange<int>(1, 64);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    switch (mode) {
    case 0:
        check(rest);
        break;
    case 1:
        check("^XA^PW" + std::to_string(perRow * 9) + "^LL" + std::to_string(rows + 5) + "^FO3,2^GFA," + std::to_string(perRow * rows) + ","
              + std::to_string(perRow * rows) + "," + std::to_string(perRow) + "," + rest + "^FS^XZ");
        break;
    case 2:
        check("^XA^FO0,0^GFA," + std::to_string(perRow * rows) + "," + std::to_string(perRow * rows) + "," + std::to_string(perRow)
              + ",:Z64:" + rest + "^FS^XZ");
        break;
    default:
        check(std::string("\x02n\r\n\x02ICPgfx0\r\n") + rest + "\x02L\r\n");
        break;
    }
    return 0;
}
