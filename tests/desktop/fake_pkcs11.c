/* A fake, recording PKCS#11 module for the desktop tests.  It counts nested
 * C_Initialize calls, appends one JSON line per call to the file named by the
 * environment variable FAKE_P11_LOG, fails C_Initialize when FAKE_P11_FAIL_INIT is
 * set, and exports C_UnblockPIN unless built with FAKE_P11_NO_UNBLOCK. */
#include "pkcs11.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define FAKE_EXPORT __declspec(dllexport)
static int GetEnv(const char* name, char* buf, unsigned size) {
  DWORD n = GetEnvironmentVariableA(name, buf, size);
  return n > 0 && n < size;
}
#else
#include <stdlib.h>
#define FAKE_EXPORT __attribute__((visibility("default")))
static int GetEnv(const char* name, char* buf, unsigned size) {
  const char* v = getenv(name);
  if (!v || strlen(v) >= size) return 0;
  strcpy(buf, v);
  return 1;
}
#endif

static int initCount;

static CK_RV Record(const char* fn, CK_RV rv) {
  char path[1024];
  if (GetEnv("FAKE_P11_LOG", path, sizeof path)) {
    FILE* f = fopen(path, "a");
    if (f) {
      fprintf(f, "{\"fn\":\"%s\",\"rv\":%lu}\n", fn, (unsigned long)rv);
      fclose(f);
    }
  }
  return rv;
}

static CK_RV Fake_Initialize(CK_VOID_PTR args) {
  char buf[8];
  (void)args;
  if (GetEnv("FAKE_P11_FAIL_INIT", buf, sizeof buf)) return Record("C_Initialize", CKR_DEVICE_ERROR);
  ++initCount;
  return Record("C_Initialize", CKR_OK);
}

static CK_RV Fake_Finalize(CK_VOID_PTR reserved) {
  (void)reserved;
  if (initCount == 0) return Record("C_Finalize", CKR_CRYPTOKI_NOT_INITIALIZED);
  --initCount;
  return Record("C_Finalize", CKR_OK);
}

static CK_RV Fake_GetInfo(CK_INFO_PTR info) {
  if (initCount == 0) return Record("C_GetInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 11;
  memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  memcpy(info->manufacturerID, "Fake", 4);
  memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  return Record("C_GetInfo", CKR_OK);
}

static CK_RV Fake_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  (void)present;
  if (initCount == 0) return Record("C_GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED);
  if (list) {
    if (*count < 1) {
      *count = 1;
      return Record("C_GetSlotList", CKR_BUFFER_TOO_SMALL);
    }
    list[0] = 1;
  }
  *count = 1;
  return Record("C_GetSlotList", CKR_OK);
}

static CK_FUNCTION_LIST functionList;

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  functionList.version.major = 2;
  functionList.version.minor = 11;
  functionList.C_Initialize = Fake_Initialize;
  functionList.C_Finalize = Fake_Finalize;
  functionList.C_GetInfo = Fake_GetInfo;
  functionList.C_GetSlotList = Fake_GetSlotList;
  *out = &functionList;
  return Record("C_GetFunctionList", CKR_OK);
}

#ifndef FAKE_P11_NO_UNBLOCK
FAKE_EXPORT CK_RV C_UnblockPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                               CK_UTF8CHAR_PTR puk, CK_ULONG pukLen) {
  (void)h; (void)pin; (void)pinLen; (void)puk; (void)pukLen;
  return Record("C_UnblockPIN", CKR_OK);
}
#endif
