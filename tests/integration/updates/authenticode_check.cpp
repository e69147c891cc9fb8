// A command-line front to the Authenticode check, built only by the Windows cross-compile
// test: it proves the check compiles and links against the system's trust service.
#include "platform/windows/authenticode.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fputws(L"uso: authenticode_check ARQUIVO\n", stderr);
        return 2;
    }
    const long status = platform::win::verifyAuthenticode(argv[1]);
    std::wprintf(L"0x%08lx\n", static_cast<unsigned long>(status));
    return status == 0 ? 0 : 1;
}
