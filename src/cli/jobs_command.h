#pragma once

#include <QStringList>

// `brevindo jobs ...`: the job journal from the command line. list, show and preview read
// the journal file directly (the agent need not run); reprint sends the job's bytes from
// this process.
//   list [--json] [--limit N]         newest first (default 50, at most 500)
//   show ID                           one job in full, without its bytes
//   preview ID -o FILE.png            the label the job draws, one pixel per dot
//   reprint ID [--printer ADDRESS|NAME]
//                                     the same bytes to the job's printer or the named one
// `args` are the words after "jobs". Exit 0 on success, 1 when the job, its preview or the
// printer is not there or the print failed (one explanation on standard error), 2 for a
// usage error.
int runJobsCommand(const QStringList& args);
