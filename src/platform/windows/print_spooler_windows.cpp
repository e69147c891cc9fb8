// Print queues on Windows: EnumPrintersW, level 2, local queues and connections.
#include "platform/print_spooler.h"

#include <windows.h>
#include <winspool.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

class WindowsPrintSpooler final : public PrintSpooler {
public:
    QList<SpoolerQueue> queues() override
    {
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS; // 6
        DWORD needed = 0;
        DWORD count = 0;
        wchar_t empty[1] = {L'\0'};
        // The first call has no buffer and only reports the size the records need in needed; its
        // expected failure is ignored, and with no queues needed stays 0 and the list is empty.
        EnumPrintersW(flags, empty, 2, nullptr, 0, &needed, &count);
        if (needed == 0)
            return {};
        std::vector<BYTE> buffer(needed);
        // The second call fills count PRINTER_INFO_2W records at the start of the buffer; their
        // string pointers point into the same buffer, so it must live until the loop ends.
        if (!EnumPrintersW(flags, empty, 2, buffer.data(), needed, &needed, &count))
            throw std::runtime_error("EnumPrintersW falhou: " + std::to_string(GetLastError()));
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
        QList<SpoolerQueue> list;
        for (DWORD i = 0; i < count; ++i) {
            // A queue without a port or driver fails the whole listing rather than being skipped,
            // while a missing printer name becomes an empty string.
            if (!info[i].pPortName || !info[i].pDriverName)
                throw std::runtime_error("fila sem porta ou driver");
            list << SpoolerQueue{QString::fromWCharArray(info[i].pPrinterName ? info[i].pPrinterName : L""),
                                 QString::fromWCharArray(info[i].pDriverName), QString::fromWCharArray(info[i].pPortName)};
        }
        return list;
    }
};

} // namespace

std::unique_ptr<PrintSpooler> createPrintSpooler()
{
    return std::make_unique<WindowsPrintSpooler>();
}

} // namespace platform
