#pragma once

#include <string>

// The Authenticode check of a downloaded installer, in plain Win32 (no Qt), so that the
// Windows cross compiler can build it on any machine.
namespace platform::win {

struct AuthenticodeResult {
    // ERROR_SUCCESS (0) when the system's trust service accepts the file's signature
    // (whole chain, revocation checked, no UI); otherwise WinVerifyTrust's status, for
    // example TRUST_E_NOSIGNATURE for a file that carries none.
    long status = 0;
    // Who signed it, when the signature was accepted: the signing certificate's subject
    // (X.500 form, "CN=..., O=...") and its SHA-1 thumbprint (40 upper-case hex digits).
    std::wstring subject;
    std::wstring thumbprint;
};

AuthenticodeResult verifyAuthenticode(const wchar_t* absolutePath);

// A trusted signature is not enough: any publisher with a certificate has one. True when
// the signer is the one expected: the same subject and, when `expectedThumbprint` is not
// empty, the same certificate (thumbprint compared without regard to case or blanks).
bool isExpectedPublisher(const AuthenticodeResult& result, const std::wstring& expectedSubject,
                         const std::wstring& expectedThumbprint);

} // namespace platform::win
