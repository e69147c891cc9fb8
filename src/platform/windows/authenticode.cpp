/*
 * Checks a file's Authenticode signature with WinVerifyTrust and, when the system accepts it,
 * reads the signing certificate's subject and SHA-1 thumbprint from the verification state.
 * isExpectedPublisher then compares those with the expected publisher. The verification state is
 * opened by the first WinVerifyTrust call and must be closed by a second one after the signer has
 * been read.
 */
#include "authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cwctype>
#include <vector>

namespace platform::win {
namespace {

std::wstring subjectOf(PCCERT_CONTEXT cert)
{
    const DWORD size = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
    // The size counts the terminating NUL, so 1 or less means an empty or unreadable name.
    if (size <= 1)
        return {};
    std::vector<wchar_t> buffer(size);
    CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, buffer.data(), size);
    return std::wstring(buffer.data());
}

std::wstring thumbprintOf(PCCERT_CONTEXT cert)
{
    BYTE hash[20] = {};
    DWORD size = sizeof(hash);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size))
        return {};
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    // Each byte becomes two digits, high nibble first: 0x3C gives "3C", and a 20-byte SHA-1 hash
    // gives 40 digits.
    for (DWORD i = 0; i < size; ++i) {
        text += digits[hash[i] >> 4];
        text += digits[hash[i] & 0x0F];
    }
    return text;
}

std::wstring normalisedThumbprint(const std::wstring& text)
{
    std::wstring out;
    // Blanks are dropped and letters upper-cased, so "3c 4f" and "3C4F" compare equal.
    for (wchar_t c : text)
        if (!std::iswspace(c))
            out += static_cast<wchar_t>(std::towupper(c));
    return out;
}

} // namespace

AuthenticodeResult verifyAuthenticode(const wchar_t* absolutePath)
{
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = absolutePath;

    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // VERIFY keeps the verification state open so that the signer can be read from it below.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;

    AuthenticodeResult result;
    result.status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    if (result.status == ERROR_SUCCESS) {
        // The signer's certificate, from the state the verification kept open.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        // Signer 0, then certificate 0 of its chain, which is the signing certificate itself. Any
        // missing link leaves subject and thumbprint empty.
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert && cert->pCert) {
            result.subject = subjectOf(cert->pCert);
            result.thumbprint = thumbprintOf(cert->pCert);
        }
    }
    // The state opened by the verification is released on every outcome.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    return result;
}

bool isExpectedPublisher(const AuthenticodeResult& result, const std::wstring& expectedSubject,
                         const std::wstring& expectedThumbprint)
{
    // The subject is compared exactly, letter case included. An empty subject never matches, even
    // when the expected subject is empty too.
    if (result.status != ERROR_SUCCESS || result.subject.empty() || result.subject != expectedSubject)
        return false;
    if (expectedThumbprint.empty())
        return true;
    return normalisedThumbprint(result.thumbprint) == normalisedThumbprint(expectedThumbprint);
}

} // namespace platform::win
