/* The suite's PKCS#11 v2.11 interface: types, constants, the function
 * prototypes and CK_FUNCTION_LIST.
 *
 * Windows: byte-packed structures and a 32-bit CK_ULONG.  Linux: the usual
 * Unix ABI (natural alignment, 64-bit CK_ULONG on x86-64). */
#ifndef SUITE_PKCS11_H
#define SUITE_PKCS11_H

#include "pkcs11t.h"
#include "pkcs11f.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#pragma pack(push, cryptoki, 1)
#endif

struct CK_FUNCTION_LIST;
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST CK_PTR CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR CK_PTR CK_FUNCTION_LIST_PTR_PTR;

/* Prototypes of the exported functions. */
#define CK_PKCS11_DECLARE_(name, params, args) CK_RV name params;
CK_PKCS11_FUNCTIONS(CK_PKCS11_DECLARE_)
#undef CK_PKCS11_DECLARE_

/* CK_C_Initialize, CK_C_Finalize, ...: pointers to the functions. */
#define CK_PKCS11_POINTER_TYPE_(name, params, args) typedef CK_RV (CK_PTR CK_##name) params;
CK_PKCS11_FUNCTIONS(CK_PKCS11_POINTER_TYPE_)
#undef CK_PKCS11_POINTER_TYPE_

struct CK_FUNCTION_LIST {
  CK_VERSION version;
#define CK_PKCS11_MEMBER_(name, params, args) CK_##name name;
  CK_PKCS11_FUNCTIONS(CK_PKCS11_MEMBER_)
#undef CK_PKCS11_MEMBER_
};

#if defined(_WIN32)
#pragma pack(pop, cryptoki)
#endif

#ifdef __cplusplus
}
#endif

#endif
