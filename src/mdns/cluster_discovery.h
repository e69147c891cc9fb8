#pragma once

#include <qcoro/qcorotask.h>

class MdnsCoordinatorService;

// Starts a node's cluster discovery for the API server on `apiPort`: hellos go out through
// the cluster's hello sender, the cluster is the one of the current default printer (none
// without a default printer). A failure is logged ("Falha ao iniciar mDNS") and swallowed:
// the API server stays up whatever happens here.
QCoro::Task<void> startClusterDiscovery(MdnsCoordinatorService& service, int apiPort);
