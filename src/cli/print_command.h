#pragma once

#include <QStringList>

// `brevindo print FILE [--printer ADDRESS|NAME] [--raw] [--label WxH] [--copies N]`
// Prints a file on a saved printer (the default one unless --printer names another by its
// address as `printers list` shows it, or by its name without regard to letter case),
// directly, whether the agent runs or not:
//   PNG, BMP, WEBP (any image the codec reads) and PDF (every page) are converted for the
//   printer's language (ZPL, or PPLA with a PCX image) and calibration, on a label of
//   W x H mm (default 100x50);
//   .zpl, .prn, .txt, or any file with --raw, go to the printer unchanged after the checks
//   the raw print route makes (size, printer configuration commands, language).
// Each page is sent N times (--copies, default 1). Exit 0 when the printer took every page;
// 1 with one Portuguese line on standard error otherwise. `args` are the words after "print".
int runPrintCommand(const QStringList& args);
