#pragma once

#include <QStringList>

// `brevindo convert INPUT --to zpl|pcx|ppla [--method ASCII|Z64] [--label WxH]
//                  [--offset H,V] [--resize W[xH]] [--dpi N] [--threshold N] [--all-pages] [-o OUTPUT]`
// Decodes an image file (PNG, BMP, JPEG, GIF, WEBP and the other formats the image codec
// detects) and writes, to standard output or OUTPUT:
//   zpl   the ZPL label at 203 dpi (label W x H mm, default 100x50; offsets H,V mm,
//         default 0,0; method ASCII by default); with --resize the image is first resized
//         to W x H pixels (nearest neighbour; W alone keeps its proportions), as the
//         image-to-ZPL screen does;
//   pcx   the 1-bit PCX of the image drawn over white (dark below grey 128);
//   ppla  the label-sized PPLA job carrying that PCX, the offsets as row and column.
// A PDF (recognised by its header or a .pdf name) is rendered first:
//   zpl   the first page at 203 dpi as a black-and-white image, then the label as above;
//   pcx   the first page, or with --all-pages every page into OUTPUT/page<N>.pcx (OUTPUT is
//         then a folder), rendered at --dpi (default 203); dots darker than --threshold
//         (default 128) are 1 bits, palette entry 1 black.
// INPUT or OUTPUT "-" means standard input or output. `args` are the words after
// "convert". Exit 0 on success; 2 with one line on standard error for any failure.
int runConvertCommand(const QStringList& args);
