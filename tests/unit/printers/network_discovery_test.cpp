// Network discovery on a machine without a private IPv4 address (the tests' own namespace
// has only the loopback): no sweep at all, and the saved printers still come back.
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "unit/printing/printing_test_support.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <unistd.h>

namespace {

TEST(NetworkDiscovery, NoLocalNetworkMeansNoSweepButSavedPrintersStay)
{
    printingtest::resetPrinterState();
    ASSERT_FALSE(PrinterService::_findLocalNetworkAddress()) << "run through scripts/run-tests.sh (loopback only)";
    PrinterService& service = PrinterService::instance();
    ASSERT_TRUE(service.savePrinter(printingtest::networkPrinter(QStringLiteral("192.168.0.50:9100"))));

    // The console lines go to standard output; catch them in a file.
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    ASSERT_TRUE(capture);
    const int saved = ::dup(1);
    ::dup2(::fileno(capture), 1);
    const QList<PrinterDevice> found = QCoro::waitFor(service.findNetworkPrinters());
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::rewind(capture);
    QByteArray console(4096, '\0');
    console.resize(static_cast<qsizetype>(std::fread(console.data(), 1, static_cast<size_t>(console.size()), capture)));
    std::fclose(capture);

    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).address, QStringLiteral("192.168.0.50:9100"));
    EXPECT_TRUE(console.contains("Iniciando descoberta mDNS de impressoras...")) << console.toStdString();
    EXPECT_TRUE(console.contains("Iniciando scan SNMP na rede local...\nNão foi possível determinar a rede local\n")) << console.toStdString();
    EXPECT_FALSE(console.contains("SNMP check failed")) << "no address may be swept";
    PrinterService::resetInstance();
}

} // namespace
