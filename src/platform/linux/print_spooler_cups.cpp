// Print queues on Linux: one CUPS-Get-Printers request to the CUPS server (CUPS_SERVER,
// a host:port or a socket path, when set), asking only for the three attributes we read.
#include "platform/print_spooler.h"

#include <cups/cups.h>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

class CupsPrintSpooler final : public PrintSpooler {
public:
    QList<SpoolerQueue> queues() override
    {
        // Connects to the configured server and encryption with a 5000 ms timeout in blocking
        // mode; a failed connection throws with the library's last error text.
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
        if (!http)
            throw std::runtime_error(std::string("CUPS indisponível: ") + cupsLastErrorString());
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        static const char* const attributes[] = {"printer-name", "printer-make-and-model", "device-uri"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, attributes);
        ipp_t* response = cupsDoRequest(http, request, "/"); // frees the request
        // Status and message are taken before httpClose, so the error reported is the one from
        // this request.
        const ipp_status_t status = cupsLastError();
        const std::string error = cupsLastErrorString();
        httpClose(http);
        if (!response) {
            // A server with no queues answers not-found with no response, which becomes an empty
            // list instead of an error.
            if (status == IPP_STATUS_ERROR_NOT_FOUND)
                return {}; // a server without any queue
            throw std::runtime_error("CUPS-Get-Printers falhou: " + error);
        }
        QList<SpoolerQueue> list;
        SpoolerQueue current;
        bool inPrinter = false;
        // Keeps the queue gathered so far only if it got a printer-name, then starts afresh; a
        // queue without a name is dropped.
        const auto finish = [&] {
            if (inPrinter && !current.name.isEmpty())
                list << current;
            current = SpoolerQueue();
            inPrinter = false;
        };
        for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
            const char* name = ippGetName(a);
            // Attributes without a name separate the groups in an IPP response, and attributes
            // outside the printer group are skipped the same way, each ending the current queue.
            if (!name || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
                finish(); // a separator between printers
                continue;
            }
            inPrinter = true;
            // Only the first value of each attribute is read.
            const QString value = QString::fromUtf8(ippGetString(a, 0, nullptr));
            const std::string key = name;
            if (key == "printer-name")
                current.name = value;
            else if (key == "printer-make-and-model")
                current.driverName = value;
            else if (key == "device-uri")
                current.portName = value;
        }
        // The last printer group has no separator after it, so it is closed here.
        finish();
        ippDelete(response);
        return list;
    }
};

} // namespace

std::unique_ptr<PrintSpooler> createPrintSpooler()
{
    return std::make_unique<CupsPrintSpooler>();
}

} // namespace platform
