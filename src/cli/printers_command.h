#pragma once

#include <QStringList>

// `brevindo printers ...`: sets up printers without a screen, on the same settings store as
// the running agent (which reads the default printer afresh for every request).
//   list [--json]                      saved printers, the default one marked with "*"
//   add-network IP PORT [--name N] [--brand B] [--model M]
//                                      checks that IP:PORT accepts a TCP connection, then
//                                      saves the printer (catalog brand/model/picture)
//   set-default ADDRESS                makes a saved printer the default (catalog-compatible
//                                      models only)
//   clear-default                      no default printer any more
//   remove ADDRESS                     removes a saved printer (not the default one)
//   status [ADDRESS] [--json]          asks the default printer (or a saved printer, or
//                                      IP[:PORT] / usb://VID:PID) for its own status; exit
//                                      0 only when it answered, 1 when unreachable or unknown
// `args` are the words after "printers". Exit 0 on success, 1 when the action was refused
// or failed (one explanation on standard error), 2 for a usage error. Results go to
// standard output; the service's own chatter goes to standard error.
int runPrintersCommand(const QStringList& args);
