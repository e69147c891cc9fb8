// A command-line front to the Authenticode check, built only by the Windows cross-compile
// test: it proves the check compiles and links against the system's trust service.
#include "platform/windows/authenticode.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2 && argc != 4) {
        std::fputws(L"uso: authenticode_check ARQUIVO [ASSUNTO IMPRESSAO_DIGITAL]\n", stderr);
        return 2;
    }
    const platform::win::AuthenticodeResult result = platform::win::verifyAuthenticode(argv[1]);
    std::wprintf(L"0x%08lx %ls %ls\n", static_cast<unsigned long>(result.status), result.subject.c_str(), result.thumbprint.c_str());
    if (argc == 4)
        return platform::win::isExpectedPublisher(result, argv[2], argv[3]) ? 0 : 1;
    return result.status == 0 ? 0 : 1;
}
