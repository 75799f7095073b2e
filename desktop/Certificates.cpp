/*
 * Reads certificates through crypt32 functions looked up at run time, and matches them with keys
 * and certificates on PKCS#11 tokens in order to import them. BindCrypt32 fills the shared table
 * theCrypt32, and functions that call through it bind first. An import finds the token's key by
 * the RSA modulus, or derives an ID for a CA certificate, then runs the PIN function set
 * beforehand, and last creates the object. FindImportableStoreCertificate uses the same key search
 * to pick candidates from the Windows stores. A successful key search hands an open session to its
 * caller.
 */
#include "desktop/Certificates.h"

#include <cstring>
#include <string>

const uint8_t* FindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                         size_t patternLength) {
  // An empty pattern finds nothing. As the pattern is no longer than the buffer here, the loop
  // runs at least once.
  if (!buffer || !pattern || patternLength == 0 || patternLength > length) return nullptr;
  for (size_t i = 0; i + patternLength <= length; ++i)
    if (std::memcmp(buffer + i, pattern, patternLength) == 0) return buffer + i;
  return nullptr;
}

#ifdef _WIN32

#include "desktop/DynamicLibrary.h"
#include "desktop/Pkcs11Library.h"

#include <wincrypt.h>

namespace {

using GetNameStringFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPSTR, DWORD);
using CreateContextFn = PCCERT_CONTEXT(WINAPI*)(DWORD, const BYTE*, DWORD);
using FreeContextFn = BOOL(WINAPI*)(PCCERT_CONTEXT);
using OpenSystemStoreFn = HCERTSTORE(WINAPI*)(HCRYPTPROV_LEGACY, LPCSTR);
using CloseStoreFn = BOOL(WINAPI*)(HCERTSTORE, DWORD);
using EnumCertificatesFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, PCCERT_CONTEXT);
using FindExtensionFn = PCERT_EXTENSION(WINAPI*)(LPCSTR, DWORD, CERT_EXTENSION*);

// A module that is not null means that the whole table is filled: Bind works on a local copy and
// stores it only when complete.
struct Crypt32 {
  desktop::LibraryHandle module = nullptr;
  GetNameStringFn getNameString = nullptr;
  CreateContextFn createContext = nullptr;
  FreeContextFn freeContext = nullptr;
  OpenSystemStoreFn openSystemStore = nullptr;
  CloseStoreFn closeStore = nullptr;
  EnumCertificatesFn enumCertificates = nullptr;
  FindExtensionFn findExtension = nullptr;
};

Crypt32 theCrypt32;
// Null until SetEnterPinFunction is called; ImportCertificate refuses to import while it is.
desktop::EnterPinFunction theEnterPin = nullptr;

// CertGetNameStringA for a crypt32 without it: only attribute types "2.5.4.N" are
// answered, from the name's encoding (GetNameStringFallback).
DWORD WINAPI NameStringFallback(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* para, LPSTR out,
                                DWORD size) {
  if (out && size) out[0] = '\0';
  const char* oid = static_cast<const char*>(para);
  // Results count the terminator as crypt32's do, so 1 means an empty text. The e-mail attribute's
  // OID lies outside 2.5.4 and therefore comes out empty here.
  if (!context || type != CERT_NAME_ATTR_TYPE || !oid || std::strncmp(oid, "2.5.4.", 6) != 0) return 1;
  const char* digits = oid + 6;
  size_t n = std::strlen(digits);
  if (n < 1 || n > 2 || digits[0] < '0' || digits[0] > '9' || (n == 2 && (digits[1] < '0' || digits[1] > '9')))
    return 1;
  int attribute = n == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + digits[1] - '0';
  return DWORD(desktop::GetNameStringFallback(context->pbCertEncoded, context->cbCertEncoded,
                                              (flags & CERT_NAME_ISSUER_FLAG) != 0, attribute, out, size));
}

bool Bind(bool withoutNameString) {
  // An existing binding is kept whatever the argument says, which is why RebindCrypt32ForTest
  // clears the table first.
  if (theCrypt32.module) return true;
  char dir[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  // A result above MAX_PATH is the size the buffer would have needed, not the length of a path in
  // dir.
  if (n == 0 || n > MAX_PATH) return false;
  Crypt32 c;
  c.module = desktop::OpenLibrary((std::string(dir) + "\\crypt32.dll").c_str());
  if (!c.module) return false;
  auto sym = [&](const char* name) { return desktop::LibrarySymbol(c.module, name); };
  c.getNameString = withoutNameString ? nullptr : reinterpret_cast<GetNameStringFn>(sym("CertGetNameStringA"));
  // This is the one function with a replacement; if any other is missing, the library is closed
  // and binding fails. The table then stays empty and the next call tries again.
  if (!c.getNameString) c.getNameString = NameStringFallback;
  c.createContext = reinterpret_cast<CreateContextFn>(sym("CertCreateCertificateContext"));
  c.freeContext = reinterpret_cast<FreeContextFn>(sym("CertFreeCertificateContext"));
  c.openSystemStore = reinterpret_cast<OpenSystemStoreFn>(sym("CertOpenSystemStoreA"));
  c.closeStore = reinterpret_cast<CloseStoreFn>(sym("CertCloseStore"));
  c.enumCertificates = reinterpret_cast<EnumCertificatesFn>(sym("CertEnumCertificatesInStore"));
  c.findExtension = reinterpret_cast<FindExtensionFn>(sym("CertFindExtension"));
  if (!c.createContext || !c.freeContext || !c.openSystemStore || !c.closeStore || !c.enumCertificates ||
      !c.findExtension) {
    desktop::CloseLibrary(c.module);
    return false;
  }
  theCrypt32 = c;
  return true;
}

// A certificate context made from DER bytes, freed when it goes.
class Context {
 public:
  Context(const uint8_t* cert, size_t length) {
    // Binding comes first because createContext is null before it. If a condition fails or the
    // bytes do not decode, context_ stays null, so callers test the object before using get().
    if (BindCrypt32() && cert && length && length <= 0x7FFFFFFF)
      context_ = theCrypt32.createContext(X509_ASN_ENCODING, cert, DWORD(length));
  }
  // Pointers taken from the context, such as pCertInfo or the modulus from RsaModulus, end here
  // too.
  ~Context() {
    if (context_) theCrypt32.freeContext(context_);
  }
  // A copy would free the same context a second time.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  PCCERT_CONTEXT get() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  PCCERT_CONTEXT context_ = nullptr;
};

// Reads from the subject name, as no issuer flag is passed. An absent attribute gives a count of 1
// and so an empty string.
std::string Attribute(PCCERT_CONTEXT context, const char* oid) {
  char buf[256];
  DWORD n = theCrypt32.getNameString(context, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), buf, sizeof buf);
  return n > 1 ? std::string(buf) : std::string();
}

void CopyCut(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  // Size 0 has returned already, so size - 1 cannot wrap. With size 4, "token" becomes "tok".
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Tells whether two slots belong to the same reader. The description is a fixed-length field
// padded with blanks and has no terminator, so it is compared as bytes over its full size.
bool SameReader(const CK_SLOT_INFO& a, const CK_SLOT_INFO& b) {
  return std::memcmp(a.slotDescription, b.slotDescription, sizeof a.slotDescription) == 0;
}

// The slots with a token present (at most 64); false when the list cannot be read.
bool PresentSlots(CK_SLOT_ID* slots, CK_ULONG* count) {
  *count = 64;
  // On input count is the capacity, so slots must have room for 64 entries. With more tokens than
  // that the call reports an error and no partial list is used.
  return thePkcs11Library.GetSlotList(CK_TRUE, slots, count) == CKR_OK;
}

// The modulus of the certificate's RSA key, without a leading 0 byte.
bool RsaModulus(PCCERT_CONTEXT context, const uint8_t** modulus, size_t* length) {
  // The pointer handed back lies inside the context's data, so the context must outlive its use.
  const CERT_PUBLIC_KEY_INFO& key = context->pCertInfo->SubjectPublicKeyInfo;
  if (!key.Algorithm.pszObjId || std::strcmp(key.Algorithm.pszObjId, szOID_RSA_RSA) != 0) return false;
  const uint8_t* p = key.PublicKey.pbData;
  const uint8_t* end = p + key.PublicKey.cbData;
  size_t len = 0;
  const uint8_t* seq = desktop::DerSkipHeader(p, end, &len);
  // DerSkipHeader accepts any tag, so the tag is tested here, after the call has shown that the
  // byte at p can be read.
  if (!seq || *p != 0x30) return false;
  const uint8_t* seqEnd = seq + len;
  const uint8_t* n = desktop::DerSkipHeader(seq, seqEnd, &len);
  if (!n || *seq != 0x02 || len == 0) return false;
  // DER puts a 0 byte before an integer whose top bit is set, so a 2048-bit modulus takes 257
  // bytes there. PKCS#11 holds it as an unsigned number of 256 bytes, and with the extra byte the
  // search would not match.
  if (n[0] == 0 && len > 1) {
    ++n;
    --len;
  }
  *modulus = n;
  *length = len;
  return true;
}

// One object found with the template in the session: true when exactly one.  The
// search is left open for the caller to end.
bool FindOne(CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  if (thePkcs11Library.FindObjectsInit(session, t, count) != CKR_OK) return false;
  CK_ULONG found = 0;
  // Asks for one handle at most, so when several objects match, the first one reported is used.
  return thePkcs11Library.FindObjects(session, object, 1, &found) == CKR_OK && found == 1;
}

}  // namespace

bool BindCrypt32() { return Bind(false); }

bool desktop::RebindCrypt32ForTest(bool withoutCertGetNameString) {
  if (theCrypt32.module) desktop::CloseLibrary(theCrypt32.module);
  // Without this, Bind would see the old module and return at once with pointers into a closed
  // library. No Context may be alive at this point, as its destructor calls through the table.
  theCrypt32 = Crypt32();
  return Bind(withoutCertGetNameString);
}

void desktop::SetEnterPinFunction(EnterPinFunction function) { theEnterPin = function; }

// Builds one line from the subject: the common name, or else given name and surname, followed by
// unit, organization and country as far as present. "Card 7" with organization "Example" and
// country "US" gives "Card 7, Example, US". A readable certificate without any of these gives true
// and an empty text.
bool FormatCertificateName(const uint8_t* cert, size_t length, char* out, size_t size) {
  // When binding fails, out is left as it was, so its content counts only after true.
  if (!BindCrypt32()) return false;
  if (out && size) out[0] = '\0';
  Context context(cert, length);
  if (!context) return false;
  std::string text = Attribute(context.get(), szOID_COMMON_NAME);
  if (text.empty()) {
    text = Attribute(context.get(), szOID_GIVEN_NAME);
    const std::string surname = Attribute(context.get(), szOID_SUR_NAME);
    // The e-mail address stands in for a missing surname, and this is reached only without a
    // common name.
    const std::string extra = !surname.empty() ? surname : Attribute(context.get(), szOID_RSA_emailAddr);
    if (!extra.empty()) text += (text.empty() ? "" : " ") + extra;
  }
  for (const char* oid : {szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME, szOID_COUNTRY_NAME}) {
    const std::string part = Attribute(context.get(), oid);
    if (!part.empty()) text += (text.empty() ? "" : ", ") + part;
  }
  CopyCut(text, out, size);
  return true;
}

// Gives the label with the certificate's name in brackets, as in "Sign (Card 7, Example, US)". If
// the certificate cannot be read, the label stands alone; the result is true either way.
bool FormatCertificateLabel(const char* label, const uint8_t* cert, size_t length, char* out, size_t size) {
  char name[256];
  std::string text = label ? label : "";
  if (FormatCertificateName(cert, length, name, sizeof name)) text += std::string(" (") + name + ")";
  CopyCut(text, out, size);
  return true;
}

bool IsCaCertificate(const uint8_t* cert, size_t length) {
  if (!BindCrypt32()) return false;
  Context context(cert, length);
  if (!context) return false;
  const CERT_INFO* info = context.get()->pCertInfo;
  PCERT_EXTENSION ext = theCrypt32.findExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  // Applies the same last-byte rule as desktop::IsCaCertificateDer, so a path-length constraint of
  // 0 gives false here too. The length is tested first because the index is cbData - 1.
  return ext && ext->Value.cbData > 0 && ext->Value.pbData[ext->Value.cbData - 1] != 0;
}

// Looks for the certificate's RSA public key on the tokens in the same reader as *slot. On success
// *slot becomes the slot that holds the key, and the caller owns the session, in which the search
// is still active: it has to end the search before starting another one there, and close the
// session when done. On failure no session is left open and *slot is unchanged.
bool FindPublicKeyByModulus(CK_SLOT_ID* slot, const uint8_t* cert, size_t length, CK_SESSION_HANDLE* session,
                            CK_OBJECT_HANDLE* object) {
  if (!slot || !session || !object || !BindCrypt32()) return false;
  Context context(cert, length);
  const uint8_t* modulus = nullptr;
  size_t modulusLength = 0;
  if (!context || !RsaModulus(context.get(), &modulus, &modulusLength)) return false;
  CK_SLOT_INFO given, info;
  CK_SLOT_ID slots[64];
  CK_ULONG count = 0;
  if (thePkcs11Library.GetSlotInfo(*slot, &given) != CKR_OK || !PresentSlots(slots, &count)) return false;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  // The search is for the public key because private objects become visible only after a login,
  // which has not happened yet in an import. CKA_TOKEN limits it to objects stored on the token.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                      {CKA_MODULUS, const_cast<uint8_t*>(modulus), CK_ULONG(modulusLength)},
                      {CKA_TOKEN, &yes, sizeof yes}};
  for (CK_ULONG i = 0; i < count; ++i) {
    // An unreadable slot ends the whole search here, while a slot that only refuses a session is
    // passed over.
    if (thePkcs11Library.GetSlotInfo(slots[i], &info) != CKR_OK) return false;
    if (!SameReader(given, info)) continue;
    CK_SESSION_HANDLE h = 0;
    if (thePkcs11Library.OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) !=
        CKR_OK)
      continue;
    if (FindOne(h, t, 3, object)) {
      *slot = slots[i];
      *session = h;
      return true;
    }
    thePkcs11Library.FindObjectsFinal(h);
    thePkcs11Library.CloseSession(h);
  }
  return false;
}

// Compares the complete encoding, so the bytes must be DER; PEM text would not match a stored
// certificate. False also covers a session that could not be opened.
bool IsCertificateOnToken(CK_SLOT_ID slot, const uint8_t* cert, size_t length) {
  CK_SESSION_HANDLE h = 0;
  if (!cert || thePkcs11Library.OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return false;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof certClass},
                      {CKA_VALUE, const_cast<uint8_t*>(cert), CK_ULONG(length)},
                      {CKA_TOKEN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE object = 0;
  bool found = FindOne(h, t, 3, &object);
  thePkcs11Library.FindObjectsFinal(h);
  thePkcs11Library.CloseSession(h);
  return found;
}

// Derives an ID for a CA certificate from a certificate it has issued: one in the same reader
// whose issuer equals this subject. *idLength is the room in id on entry and the length of the ID
// on success. Without such a certificate there is no ID, and the result is false.
bool MakeCaCertificateId(CK_SLOT_ID slot, const uint8_t* cert, size_t length, uint8_t* id, size_t* idLength) {
  if (!id || !idLength || *idLength == 0 || !BindCrypt32()) return false;
  Context context(cert, length);
  if (!context) return false;
  CK_SLOT_ID slots[64];
  CK_ULONG count = 0;
  CK_SLOT_INFO given, info;
  if (!PresentSlots(slots, &count) || thePkcs11Library.GetSlotInfo(slot, &given) != CKR_OK) return false;
  const CERT_NAME_BLOB& subject = context.get()->pCertInfo->Subject;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof certClass},
                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                      {CKA_ISSUER, subject.pbData, CK_ULONG(subject.cbData)}};
  for (CK_ULONG i = 0; i < count; ++i) {
    if (thePkcs11Library.GetSlotInfo(slots[i], &info) != CKR_OK || !SameReader(given, info)) continue;
    CK_SESSION_HANDLE h = 0;
    if (thePkcs11Library.OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) continue;
    CK_OBJECT_HANDLE issued = 0;
    bool done = false;
    if (FindOne(h, t, 3, &issued)) {
      CK_ATTRIBUTE a = {CKA_ID, id, CK_ULONG(*idLength)};
      // An empty ID is refused, because the next step changes its last byte.
      if (thePkcs11Library.GetAttributeValue(h, issued, &a, 1) == CKR_OK && a.ulValueLen >= 1 &&
          a.ulValueLen <= *idLength) {
        // The ID 12 34 becomes 12 35, so it differs from the issued certificate's. A last byte of
        // FF goes to 00 without a carry.
        id[a.ulValueLen - 1] = uint8_t(id[a.ulValueLen - 1] + 1);
        *idLength = a.ulValueLen;
        done = true;
      }
    }
    thePkcs11Library.FindObjectsFinal(h);
    thePkcs11Library.CloseSession(h);
    if (done) return true;
  }
  return false;
}

// Stores a certificate on a token, as DER or PEM. An end-entity certificate needs its public key
// in the reader and takes over that key's ID and label; a CA certificate gets a derived ID and an
// empty label. PEM input is overwritten with its DER, so the caller's buffer changes.
bool ImportCertificate(HWND parent, CK_SLOT_ID slot, uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return false;
  // Asked on the bytes as given: a PEM-armoured CA certificate counts as an end entity.
  const bool ca = IsCaCertificate(bytes, length);
  if (length >= 5 && std::memcmp(bytes, "-----", 5) == 0) {
    // The DER is never longer than its Base64 text, so it is decoded in place.
    std::string text(reinterpret_cast<const char*>(bytes), length);
    int n = desktop::PemToDer(bytes, length, text.data(), text.size());
    if (n <= 0) return false;
    length = size_t(n);
  }
  uint8_t id[64];
  char label[64];
  CK_ULONG idLength = 0, labelLength = 0;
  if (!ca) {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    // slot is this function's own copy and now names the slot with the key, which the later steps
    // use.
    if (!FindPublicKeyByModulus(&slot, bytes, length, &session, &key)) return false;
    if (IsCertificateOnToken(slot, bytes, length)) return false;
    // The search's session stays open: it keeps the token's login of the PIN step.
    CK_ATTRIBUTE a[] = {{CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label}};
    // Applications pair a certificate with its key by equal CKA_ID. An ID or label longer than 64
    // bytes makes this call fail and ends the import.
    if (thePkcs11Library.GetAttributeValue(session, key, a, 2) != CKR_OK) return false;
    idLength = a[0].ulValueLen;
    labelLength = a[1].ulValueLen;
  } else {
    if (IsCertificateOnToken(slot, bytes, length)) return false;
    size_t n = sizeof id;
    if (!MakeCaCertificateId(slot, bytes, length, id, &n)) return false;
    idLength = CK_ULONG(n);
  }
  // Comes after the checks, so a certificate they refuse never leads to the PIN step. The function
  // gets the slot's address and may change it, so the session is opened afterwards.
  if (!theEnterPin || !theEnterPin(parent, &slot)) return false;
  CK_SESSION_HANDLE h = 0;
  // Creating a token object needs a read-write session. Login belongs to the token and not to one
  // session, so this new session shares the one made in the PIN step.
  if (thePkcs11Library.OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
    return false;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_ID, id, idLength},
                      {CKA_LABEL, label, labelLength},
                      {CKA_CLASS, &certClass, sizeof certClass},
                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_VALUE, bytes, CK_ULONG(length)}};
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = thePkcs11Library.CreateObject(h, t, 6, &object);
  thePkcs11Library.CloseSession(h);
  return rv == CKR_OK;
}

// Returns the candidate numbered *index, counted from 0 across both stores: a certificate whose
// key is in the reader but which is not on the token itself. *index then moves on by one, so
// repeated calls walk the list. With *index 1 the first candidate is skipped, the second is copied
// and *index becomes 2.
bool FindImportableStoreCertificate(CK_SLOT_ID slot, uint8_t* buffer, size_t* size, uint8_t* index) {
  if (!size || !index || !BindCrypt32()) return false;
  unsigned candidate = 0;
  for (const char* storeName : {"MY", "AddressBook"}) {
    HCERTSTORE store = theCrypt32.openSystemStore(0, storeName);
    if (!store) continue;
    PCCERT_CONTEXT c = nullptr;
    // The enumeration frees the context passed in, so the continue paths below need no cleanup.
    // Leaving the loop early does, and the found context is freed before its store is closed.
    while ((c = theCrypt32.enumCertificates(store, c)) != nullptr) {
      // A fresh copy for each certificate, as a successful key search overwrites the slot it is
      // given.
      CK_SLOT_ID keySlot = slot;
      CK_SESSION_HANDLE session = 0;
      CK_OBJECT_HANDLE key = 0;
      if (!FindPublicKeyByModulus(&keySlot, c->pbCertEncoded, c->cbCertEncoded, &session, &key)) continue;
      // Nothing is imported here, so the search's session is not kept.
      thePkcs11Library.FindObjectsFinal(session);
      thePkcs11Library.CloseSession(session);
      if (IsCertificateOnToken(keySlot, c->pbCertEncoded, c->cbCertEncoded)) continue;
      if (candidate++ != *index) continue;
      *index = uint8_t(*index + 1);
      // *index has already moved on by now, even when the buffer is null or too small; *size
      // changes only with a copy.
      bool copied = buffer && *size >= c->cbCertEncoded;
      if (copied) {
        std::memcpy(buffer, c->pbCertEncoded, c->cbCertEncoded);
        *size = c->cbCertEncoded;
      }
      theCrypt32.freeContext(c);
      theCrypt32.closeStore(store, 0);
      return copied;
    }
    theCrypt32.closeStore(store, 0);
  }
  return false;
}

LRESULT NotifyCertificateMover() {
  HWND mover = FindWindowA(MOVER_WINDOW_NAME, MOVER_WINDOW_NAME);
  // SendMessageA waits until the other window has handled the command, so the caller is held up
  // that long. A result of 0 can mean either that no such window exists or that it answered 0.
  return mover ? SendMessageA(mover, WM_COMMAND, ID_TRAY_UPDATE, 0) : 0;
}

#endif
