// Certificate utilities of the desktop programs: names and labels through crypt32
// (bound at run time from the system directory), the CA test, the token searches by
// RSA modulus, certificate import onto the token of the key pair's reader, and the
// certificate mover's update message.  Windows only; the bounded DER readers they use
// are in CertificateDer.h.
#ifndef DESKTOP_CERTIFICATES_H
#define DESKTOP_CERTIFICATES_H

#include "desktop/CertificateDer.h"
#include "pkcs11.h"

#include <cstddef>
#include <cstdint>

#ifndef PROVIDER_NAME
#define PROVIDER_NAME "Velquist Cryptographic Service Provider"
#endif
#ifndef MOVER_WINDOW_NAME
#define MOVER_WINDOW_NAME PROVIDER_NAME " - Certificate Mover"
#endif
#define ID_TRAY_UPDATE 40001

#ifdef _WIN32
#include <windows.h>

// Binds the seven crypt32 entry points ("crypt32.dll" from the system directory); a
// crypt32 without CertGetNameStringA gets GetNameStringFallback in its place.
bool BindCrypt32();
// "CN" or "given name surname" (or the e-mail address without a surname), then ", OU",
// ", O", ", C" as present, cut to size.  False when the certificate cannot be parsed.
bool FormatCertificateName(const uint8_t* cert, size_t length, char* out, size_t size);
// "label (name)", or the label alone when the name cannot be made; cut to size.
bool FormatCertificateLabel(const char* label, const uint8_t* cert, size_t length, char* out,
                            size_t size);
// Basic constraints present with a non-empty value whose last byte is not 0.
bool IsCaCertificate(const uint8_t* cert, size_t length);
// The RSA public key with the certificate's modulus on a token of the slot's reader
// (slots with equal descriptions).  On success *slot is the slot that has it, and the
// read/write session is left open with its search still active.
bool FindPublicKeyByModulus(CK_SLOT_ID* slot, const uint8_t* cert, size_t length,
                            CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
bool IsCertificateOnToken(CK_SLOT_ID slot, const uint8_t* cert, size_t length);
// The CKA_ID of a certificate the CA issued on a token of the reader, its last byte
// raised by one (8-bit).  *idLength: in the room, out the length.
bool MakeCaCertificateId(CK_SLOT_ID slot, const uint8_t* cert, size_t length, uint8_t* id,
                         size_t* idLength);
// Stores the certificate (DER or PEM, converted in place) on the token of its key pair,
// or a CA certificate beside one it issued, after the user has entered the PIN.
bool ImportCertificate(HWND parent, CK_SLOT_ID slot, uint8_t* bytes, size_t length);
// The index-th certificate of the user's "MY" and "AddressBook" stores whose key pair is on
// the slot's reader and which the token does not hold yet.
bool FindImportableStoreCertificate(CK_SLOT_ID slot, uint8_t* buffer, size_t* size, uint8_t* index);
// Sends ID_TRAY_UPDATE to the certificate mover; its answer, or 0 when it is not running.
LRESULT NotifyCertificateMover();

namespace desktop {

// The Enter PIN step of ImportCertificate: asks for the PIN of the slot or another slot of
// its reader, logs in and reports the slot; false when the user cancelled.  The
// administration utility installs its PIN dialog here; without one nothing is imported.
using EnterPinFunction = bool (*)(HWND parent, CK_SLOT_ID* slot);
void SetEnterPinFunction(EnterPinFunction function);

// For tests: binds crypt32 anew, as one without CertGetNameStringA when asked.
bool RebindCrypt32ForTest(bool withoutCertGetNameString);

}  // namespace desktop

#endif

// The first occurrence of the pattern in the buffer, or NULL.
const uint8_t* FindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                         size_t patternLength);

#endif
