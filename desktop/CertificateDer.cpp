/*
 * Walks the DER encoding of an X.509 certificate without any system library, and decodes PEM text
 * to DER. DerSkipHeader does the bounds checks for one element, ReadElement adds its tag and the
 * start of the next one, and ReadTbs uses that to reach the names and extensions that the lookups
 * need. Results are pointers into the caller's bytes, so they last only as long as those do. A
 * structure that does not decode makes the whole lookup fail.
 */
#include "desktop/CertificateDer.h"

#include <cstring>

namespace desktop {

const uint8_t* DerSkipHeader(const uint8_t* p, const uint8_t* end, size_t* length) {
  if (!p || p >= end || end - p < 2) return nullptr;
  ++p;  // tag
  uint8_t first = *p++;
  size_t len = 0;
  if (first & 0x80) {
    size_t count = first & 0x7F;
    // Four length bytes are the most a 32-bit size_t can take without losing high bits. For 30 82
    // 01 0A the count is 2, the length becomes 0x010A = 266, and the value starts at the fifth
    // byte.
    if (count > 4 || size_t(end - p) < count) return nullptr;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | *p++;
  } else {
    len = first;
  }
  // Compares sizes instead of adding len to the pointer, as the sum could pass the end of the
  // address range. *length is written only after this check.
  if (len > size_t(end - p)) return nullptr;
  *length = len;
  return p;
}

namespace {

struct Element {
  uint8_t tag;
  const uint8_t* value;
  size_t length;
  const uint8_t* next;
};

bool ReadElement(const uint8_t* p, const uint8_t* end, Element* e) {
  size_t len = 0;
  const uint8_t* v = DerSkipHeader(p, end, &len);
  if (!v) return false;
  e->tag = *p;
  e->value = v;
  e->length = len;
  // Never beyond end, and at least two bytes after p, so a loop that steps to next always comes to
  // an end.
  e->next = v + len;
  return true;
}

// The TBSCertificate's fields: issuer, subject and the extensions' SEQUENCE.
struct TbsFields {
  Element issuer{}, subject{}, extensions{};
  bool hasExtensions = false;
};

// Fills f by position, as the fields up to the key are mandatory and their order is fixed. The
// bytes after the inner SEQUENCE, which hold the signature, are not read.
bool ReadTbs(const uint8_t* cert, size_t certLen, TbsFields* f) {
  const uint8_t* end = cert + certLen;
  Element outer, tbs, e;
  if (!ReadElement(cert, end, &outer) || outer.tag != 0x30) return false;
  if (!ReadElement(outer.value, outer.next, &tbs) || tbs.tag != 0x30) return false;
  const uint8_t* p = tbs.value;
  const uint8_t* tend = tbs.next;
  if (!ReadElement(p, tend, &e)) return false;
  // Version 1 certificates leave this field out; then e already is the serial number.
  if (e.tag == 0xA0) {  // version
    p = e.next;
    if (!ReadElement(p, tend, &e)) return false;
  }
  // e: serial number, then signature algorithm, issuer, validity, subject, key.
  Element fields[5];
  p = e.next;
  for (auto& field : fields) {
    if (!ReadElement(p, tend, &field)) return false;
    p = field.next;
  }
  // Index 0 is the signature algorithm, 1 the issuer, 2 the validity, 3 the subject and 4 the key.
  f->issuer = fields[1];
  f->subject = fields[3];
  while (p < tend) {
    if (!ReadElement(p, tend, &e)) return false;
    if (e.tag == 0xA3) {
      // The tag 0xA3 is an explicit wrapper, so the SEQUENCE of extensions is one level further
      // in.
      if (!ReadElement(e.value, e.next, &f->extensions) || f->extensions.tag != 0x30) return false;
      f->hasExtensions = true;
    }
    p = e.next;
  }
  return true;
}

}  // namespace

const uint8_t* FindCertificateExtension(const uint8_t* cert, size_t certLen, const uint8_t* oid,
                                        size_t oidLen, size_t* valueLen) {
  TbsFields f;
  if (!cert || !ReadTbs(cert, certLen, &f) || !f.hasExtensions) return nullptr;
  const uint8_t* p = f.extensions.value;
  const uint8_t* end = f.extensions.next;
  while (p < end) {
    Element ext, id, item;
    if (!ReadElement(p, end, &ext) || ext.tag != 0x30) return nullptr;
    if (!ReadElement(ext.value, ext.next, &id) || id.tag != 0x06) return nullptr;
    if (id.length == oidLen && std::memcmp(id.value, oid, oidLen) == 0) {
      const uint8_t* q = id.next;
      // The critical flag is optional, so elements are skipped until the OCTET STRING appears. Its
      // content is returned as it stands, which for standard extensions is again DER.
      while (q < ext.next) {
        if (!ReadElement(q, ext.next, &item)) return nullptr;
        if (item.tag == 0x04) {  // extnValue
          *valueLen = item.length;
          return item.value;
        }
        q = item.next;  // critical flag
      }
      return nullptr;
    }
    p = ext.next;
  }
  return nullptr;
}

bool IsCaCertificateDer(const uint8_t* cert, size_t certLen) {
  static const uint8_t basicConstraints[] = {0x55, 0x1D, 0x13};  // 2.5.29.19
  size_t len = 0;
  const uint8_t* v =
      FindCertificateExtension(cert, certLen, basicConstraints, sizeof basicConstraints, &len);
  // The value 30 03 01 01 FF ends in FF and counts as a CA; the empty SEQUENCE 30 00 ends in 0 and
  // does not.
  return v && len > 0 && v[len - 1] != 0;
}

static int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static const char* FindMarker(const char* p, const char* end) {
  for (; p + 5 <= end; ++p)
    if (std::memcmp(p, "-----", 5) == 0) return p;
  return nullptr;
}

int PemToDer(uint8_t* out, size_t capacity, const char* text, size_t length) {
  const char* p = text;
  const char* end = text + length;
  const char* m1 = FindMarker(p, end);
  // The first two markers enclose the BEGIN label, so the data starts after the second and ends at
  // the third. Only the first block of a text is decoded.
  const char* m2 = m1 ? FindMarker(m1 + 5, end) : nullptr;
  if (m1 && m2) {
    p = m2 + 5;
    const char* m3 = FindMarker(p, end);
    if (m3) end = m3;
  }
  size_t written = 0;
  unsigned acc = 0;
  int bits = 0;
  for (; p < end; ++p) {
    if (*p == '=' || *p == '\0') break;
    int v = Base64Value(*p);
    // Line breaks and other characters outside the alphabet are skipped.
    if (v < 0) continue;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (written >= capacity) return -1;
      // For "TQ==" the values 19 and 16 give 1232 in 12 bits; shifted right by 4 that is 77, the
      // single byte 'M'.
      out[written++] = uint8_t(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return int(written);
}

size_t GetNameStringFallback(const uint8_t* cert, size_t certLen, bool issuer, int attribute,
                             char* out, size_t outSize) {
  if (outSize > 0) out[0] = '\0';
  TbsFields f;
  if (!cert || attribute < 0 || attribute > 99 || !ReadTbs(cert, certLen, &f)) return 1;
  const Element& name = issuer ? f.issuer : f.subject;
  // The limit of 99 keeps the attribute within one OID byte. Common name is 3, so 06 03 55 04 03
  // 0C 05 followed by "Token" yields that text and the result 6.
  const uint8_t pattern[5] = {0x06, 0x03, 0x55, 0x04, uint8_t(attribute)};
  const uint8_t* begin = name.value;
  const uint8_t* end = name.next;
  for (const uint8_t* p = begin; p + 5 <= end; ++p) {
    if (std::memcmp(p, pattern, 5) != 0) continue;
    const uint8_t* v = p + 5;
    if (end - v < 2) return 1;
    size_t len = v[1];
    v += 2;
    // A value that does not fit is not cut; the caller gets the empty text.
    if (len > size_t(end - v) || len + 1 > outSize) return 1;
    std::memcpy(out, v, len);
    out[len] = '\0';
    return len + 1;
  }
  return 1;
}

}  // namespace desktop
