#pragma once

// The Authenticode check of a downloaded installer, in plain Win32 (no Qt), so that the
// Windows cross compiler can build it on any machine.
namespace platform::win {

// ERROR_SUCCESS (0) when the system's trust service accepts the file's signature (whole
// chain, revocation checked, no UI); otherwise WinVerifyTrust's status, for example
// TRUST_E_NOSIGNATURE for a file that carries none.
long verifyAuthenticode(const wchar_t* absolutePath);

} // namespace platform::win
