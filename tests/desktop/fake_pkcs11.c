/* A fake, recording PKCS#11 v2.11 module for the desktop tests (a Windows DLL under
 * Wine and a Linux shared object).  Its slots, tokens and objects come from a small
 * script read at the first C_Initialize; every call appends one JSON line to a log.
 *
 * Environment
 *   FAKE_P11_SCRIPT     the script (read at each C_Initialize that starts the module).
 *                       Without it: slot 1 "Fake Slot" with token "Fake Token", user
 *                       PIN "1234", CKF_LOGIN_REQUIRED, and no objects.
 *   FAKE_P11_LOG        the call log, appended to (read at every call).
 *   FAKE_P11_FAIL_INIT  when set, C_Initialize answers CKR_DEVICE_ERROR.
 *   FAKE_P11_FAIL       "<function> <rv>" (read at every call): each call of that
 *                       function on a valid session is logged and answers rv without
 *                       doing anything, for example "C_GenerateRandom 0x150".
 * Built with FAKE_P11_NO_UNBLOCK the module does not export C_UnblockPIN.
 *
 * Script: one statement a line; "#" starts a comment line.  Words are separated by
 * blanks; a word in double quotes may hold blanks (\" and \\ inside).  File names
 * that are not full paths are taken from the script's folder.  Numbers are decimal
 * or 0x hexadecimal.  <hex> is a string of hexadecimal digits (may be empty: "").
 *
 *   option nested-init on|off   on (default): nested C_Initialize calls are counted and
 *                               the module stops at the matching C_Finalize, as the
 *                               suite's library does; off: a second C_Initialize
 *                               answers CKR_CRYPTOKI_ALREADY_INITIALIZED.
 *   option fail-init <rv>       C_Initialize answers rv (and stays uninitialised).
 *   option login-delay <ms>     how long C_Login with a NULL PIN waits on a token with
 *                               a protected authentication path (default 500).
 *   option log <file>           the call log when FAKE_P11_LOG is not set.
 *
 *   slot <id> "<description>" [manufacturer "<text>"] [software]
 *       A slot (in the order given).  Several slots may share one description, as the
 *       sub-slots "<label> (PIN1)", "(PIN2)", "(PUK)" of one card do.  "software"
 *       leaves out CKF_HW_SLOT and CKF_REMOVABLE_DEVICE.
 *   token "<label>" [serial <text>] [model <text>] [manufacturer <text>]
 *         [pin <text>] [puk <text>] [so-pin <text>] [pin-tries <n>]
 *         [pin-len <min> <max>] [flags <f>,<f>...] [absent]
 *       The token of the last slot.  Flags: login (CKF_LOGIN_REQUIRED), protected
 *       (CKF_PROTECTED_AUTHENTICATION_PATH), change (CKF_USER_PIN_TO_BE_CHANGED),
 *       write-protected, locked (CKF_USER_PIN_LOCKED), uninitialised (no
 *       CKF_TOKEN_INITIALIZED and no CKF_USER_PIN_INITIALIZED).  CKF_RNG is always
 *       set.  pin-tries n: after n wrong user PINs in a row the PIN is locked (0,
 *       the default: never).  PUK: the PIN C_UnblockPIN checks.  "absent": the
 *       token appears only with an insert event.
 *   cert <file> [id <hex>] [label <text>] [private]
 *       An X.509 certificate object from a DER or PEM file; CKA_SUBJECT, CKA_ISSUER
 *       and CKA_SERIAL_NUMBER are taken from it (also for a certificate made by
 *       C_CreateObject without them).
 *   keypair <file> [id <hex>] [label <text>] [no-public]
 *       An RSA private key (CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_DECRYPT,
 *       CKA_UNWRAP true) and its public key (CKA_VERIFY, CKA_ENCRYPT, CKA_WRAP true,
 *       CKA_MODULUS_BITS) with CKA_ID, CKA_LABEL, CKA_MODULUS and
 *       CKA_PUBLIC_EXPONENT, from a PKCS #1 RSAPrivateKey or PKCS #8 PrivateKeyInfo
 *       file, DER or PEM (openssl genrsa; openssl pkcs8 -topk8 -nocrypt).  The private
 *       parts are sensitive: C_GetAttributeValue answers CKR_ATTRIBUTE_SENSITIVE.
 *   data [label <text>] [application <text>] [value <text> | value-hex <hex> |
 *        value-file <file>] [private]
 *       A data object (CKO_DATA, CKA_TOKEN true).
 *   attr <type> bool|ulong|hex|text <value>
 *   public-attr <type> bool|ulong|hex|text <value>
 *       Sets an attribute of the last object (for a key pair: the private key), or of
 *       the last key pair's public key.  <type>: a number or a name such as CKA_SIGN.
 *       bool takes true/false/1/0; "attr CKA_SIGN bool false" turns signing off.
 *   event insert|remove <slot id> [after <ms>] [when <file>]
 *       Scripted slot events, in order: each is due <ms> after the previous one (the
 *       first: after the C_Initialize that started the module) and, with "when",
 *       once the file exists.  A due event changes the slot (a removal closes the
 *       slot's sessions and logs out) and is delivered by C_WaitForSlotEvent, which
 *       blocks without CKF_DONT_BLOCK and ends with CKR_CRYPTOKI_NOT_INITIALIZED when
 *       the module is finalised meanwhile.
 *
 * Mechanisms: CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS (sign, verify, encrypt, decrypt,
 * unwrap), CKM_MD5_RSA_PKCS and CKM_SHA1_RSA_PKCS (single-part sign and verify),
 * CKM_MD5 and CKM_SHA_1 (digest, single and multi-part).  The RSA is real (the
 * suite's crypto library), so signatures verify with any RSA implementation.
 *
 * Log: one JSON object a line, "fn" first and "rv" last, for example
 *   {"fn":"C_Initialize","flags":2,"mutexes":false,"count":1,"rv":0}
 *   {"fn":"C_Login","session":1,"user":1,"pin":"31323334","rv":0}   (pin null: none)
 *   {"fn":"C_SetPIN","session":1,"old":"31323334","new":"35363738","rv":0}
 *   {"fn":"C_UnblockPIN","session":1,"pin":"...","puk":"...","rv":0}
 *   {"fn":"C_SignInit","session":1,"mechanism":1,"key":3,"rv":0}
 *   {"fn":"C_Sign","session":1,"len":35,"data":"3021...","rv":0}
 *   {"fn":"C_WaitForSlotEvent","flags":0,"slot":2,"rv":0}
 * Sessions, objects and slots are given by their handles and ids; PIN values are hex. */
#include "pkcs11.h"
#include "tests/desktop/fake_pkcs11_crypto.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#ifndef _WIN32_WINNT
/* Acts as a PKCS#11 token kept in memory, which tests set up by a script and check by a call log.
   The exports and the function list both go through Table, so either way a call usually starts a
   log line, takes the one lock, applies due events, finds its slot or session, works, drops the
   lock and appends the line. The first C_Initialize fills the static state and the matching
   C_Finalize clears it. Calls that give up the lock in between must check afterwards that their
   session or the module is still there. */
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#undef CreateMutex /* the member of CK_C_INITIALIZE_ARGS, not the Win32 function */
#define FAKE_EXPORT __declspec(dllexport)
/* Guards the slots, objects, sessions and events kept in static state below. An SRW lock cannot be
   taken a second time by the thread that holds it, so code between Lock and Unlock must not call
   Lock again. */
static SRWLOCK theLock = SRWLOCK_INIT;
static void Lock(void) { AcquireSRWLockExclusive(&theLock); }
static void Unlock(void) { ReleaseSRWLockExclusive(&theLock); }
/* GetTickCount64 needs API level 0x0600, which is why that level is set before windows.h is
   included. It is not moved by changes of the system clock, so event delays hold. */
static unsigned long long NowMs(void) { return GetTickCount64(); }
static void SleepMs(unsigned ms) { Sleep(ms); }
static int FileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }
static int GetEnv(const char* name, char* buf, unsigned size) {
  /* On success the call gives the length without the terminator, and for too small a buffer the
     size it would need. So n < size means that the value fits: 7 characters fit a buffer of 8,
     while 8 characters report 9 and are treated as not set. */
  DWORD n = GetEnvironmentVariableA(name, buf, size);
  return n > 0 && n < size;
}
#else
#include <pthread.h>
#include <time.h>
#include <unistd.h>
/* Keeps the functions visible to dlsym even when the rest is built with hidden symbols. */
#define FAKE_EXPORT __attribute__((visibility("default")))
static pthread_mutex_t theLock = PTHREAD_MUTEX_INITIALIZER;
static void Lock(void) { pthread_mutex_lock(&theLock); }
static void Unlock(void) { pthread_mutex_unlock(&theLock); }
/* PumpEvents takes differences of these values, so the monotonic clock is used: a change of the
   wall clock during a test cannot make an event come early or late. */
static unsigned long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
}
static void SleepMs(unsigned ms) {
  /* nanosleep wants the nanoseconds below one second, so the time is split: 1500 ms gives 1 s and
     500000000 ns. */
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}
static int FileExists(const char* path) { return access(path, F_OK) == 0; }
static int GetEnv(const char* name, char* buf, unsigned size) {
  const char* v = getenv(name);
  /* A value that does not fit together with its terminator counts as not set instead of being cut;
     a shortened path would name another file. */
  if (!v || strlen(v) >= size) return 0;
  strcpy(buf, v);
  return 1;
}
#endif

/* ---- the call log ---------------------------------------------------------------- */

static char scriptLogPath[1024];

/* One log line being built. len stays at most 8191, so there is room for the terminator. Each call
   has its Log on its own stack, which lets it be started before the lock is taken and written
   after the lock is dropped. */
typedef struct Log {
  char text[8192];
  size_t len;
} Log;

static void LogAdd(Log* log, const char* format, ...) {
  va_list args;
  int n;
  if (log->len >= sizeof log->text) return;
  va_start(args, format);
  /* vsnprintf answers the length the text would have had, not what it stored. With len 8000 there
     is room for 191 characters; a text of 500 would bring len to 8500, so the clamp below sets it
     back to 8191 and the rest of the text is dropped. */
  n = vsnprintf(log->text + log->len, sizeof log->text - log->len, format, args);
  va_end(args);
  if (n < 0) return;
  log->len += (size_t)n;
  if (log->len >= sizeof log->text) log->len = sizeof log->text - 1;
}

/* Opens the JSON object without closing it. The fields added later each bring their own leading
   comma, and LogEnd adds rv and the closing brace. */
static void LogStart(Log* log, const char* fn) {
  log->len = 0;
  LogAdd(log, "{\"fn\":\"%s\"", fn);
}

static void LogNum(Log* log, const char* key, unsigned long long value) {
  LogAdd(log, ",\"%s\":%llu", key, value);
}

/* Bytes as hex; NULL as null.  Very long values are cut (the length is logged apart). */
static void LogHex(Log* log, const char* key, const CK_BYTE* data, CK_ULONG len) {
  CK_ULONG i;
  if (!data) {
    LogAdd(log, ",\"%s\":null", key);
    return;
  }
  /* 1024 bytes become 2048 digits, a quarter of the line's room, so one long value alone still
     leaves space for the fields after it. */
  if (len > 1024) len = 1024;
  LogAdd(log, ",\"%s\":\"", key);
  for (i = 0; i < len; ++i) LogAdd(log, "%02x", data[i]);
  LogAdd(log, "\"");
}

/* Finishes the line, appends it to the log file and hands rv back unchanged, so that a function
   can end with it. A log that cannot be opened is ignored and does not alter the answer of the
   call. */
static CK_RV LogEnd(Log* log, CK_RV rv) {
  char path[1024];
  FILE* f;
  LogAdd(log, ",\"rv\":%lu}\n", (unsigned long)rv);
  /* The environment is asked at each call, so a test can switch to another log while the module is
     loaded. It goes before the script's own log option; with neither, the line is dropped. */
  if (!GetEnv("FAKE_P11_LOG", path, sizeof path)) {
    if (!scriptLogPath[0]) return rv;
    strcpy(path, scriptLogPath);
  }
  /* Opening for append and closing again for each line puts it into the file before the call
     returns, so a test can read the log while the module is still running. */
  f = fopen(path, "ab");
  if (f) {
    fwrite(log->text, 1, log->len, f);
    fclose(f);
  }
  return rv;
}

/* The whole log line of a call whose arguments are not recorded, as the stubs and
   C_GetFunctionList use it. It needs neither the lock nor an initialised module. */
static CK_RV Record(const char* fn, CK_RV rv) {
  Log log;
  LogStart(&log, fn);
  return LogEnd(&log, rv);
}

/* ---- state ------------------------------------------------------------------------- */

typedef struct Attr {
  CK_ATTRIBUTE_TYPE type;
  /* A copy owned by the object. SetAttr allocates it even for length 0, so an empty value is told
     by len and not by a NULL pointer. */
  CK_BYTE* value;
  CK_ULONG len;
  /* Set for the private parts of an RSA key and for an unwrapped value whose template asks for it.
     C_GetAttributeValue then withholds the value and Matches refuses to compare it. */
  int sensitive;
} Attr;

/* A node of the one list that all slots share; it owns the attribute array and the values. Class,
   token and private status are not fields but are looked up in the attributes each time, so a
   changed attribute takes effect at once. */
typedef struct Object {
  CK_OBJECT_HANDLE handle;
  int slot;                  /* index into slots */
  CK_SESSION_HANDLE session; /* 0 for a token object */
  Attr* attrs;
  CK_ULONG count;
  struct Object* next;
} Object;

/* A slot and its token in one record. The records lie in a static array and are not moved, so a
   Slot pointer stays usable while the lock is given up, and its distance from slots is the index
   that objects and sessions store. */
typedef struct Slot {
  CK_SLOT_ID id;
  char description[65];
  char manufacturer[33];
  int software;
  /* hasToken says that a token was described for the slot, present that it is inserted now. Events
     change only present, so a token that is removed and inserted again comes back with its PINs
     and token objects. */
  int hasToken, present;
  char label[33], serial[17], model[17], tokenManufacturer[33];
  CK_FLAGS tokenFlags;
  /* Up to 64 characters and a terminator each. StorePin refuses 65 bytes or more, so the
     terminator fits. */
  char pin[65], puk[65], soPin[65];
  CK_ULONG minPin, maxPin;
  /* pinTries is the limit of wrong user PINs in a row, with 0 for none, and wrongTries counts
     them. A right PIN, a newly stored user PIN and a slot event set the count back to 0. */
  int pinTries, wrongTries;
  /* The login belongs to the token, so all sessions of the slot share it. CKU_SO is 0, which is
     why a cleared record must be given -1 before it is used. */
  int loggedIn; /* -1 none, else CKU_USER or CKU_SO */
} Slot;

/* The values from OpSign on index the usage table in RsaInit: OpSign is 3 and OpDecrypt is 6. A
   change of the order here needs the same change there. */
enum { OpNone, OpFind, OpDigest, OpSign, OpVerify, OpEncrypt, OpDecrypt };

/* A search, a digest and the four RSA operations have fields of their own, so one of each kind can
   be active side by side in a session. */
typedef struct Session {
  CK_SESSION_HANDLE handle;
  int slot;
  CK_FLAGS flags;
  /* The handles collected by C_FindObjectsInit, owned by the session. foundPos is the next one to
     hand out and runs up to foundCount. */
  CK_OBJECT_HANDLE* found;
  CK_ULONG foundCount, foundPos;
  /* A flag of its own, since a search that found nothing is still active and has to be ended like
     any other. */
  int finding;
  /* The running digest; NULL means that none is active. */
  void* digest;
  /* 0 means that the operation is not active. That works because 0 is CKM_RSA_PKCS_KEY_PAIR_GEN,
     which RsaInit does not accept. A key handle below has a meaning only while its mechanism is
     set. */
  CK_MECHANISM_TYPE signMech, verifyMech, encryptMech, decryptMech;
  CK_OBJECT_HANDLE signKey, verifyKey, encryptKey, decryptKey;
  struct Session* next;
} Session;

/* One scripted change of a slot. An empty when means that there is no file to wait for, and after
   counts from the moment the event before it was applied. */
typedef struct Event {
  int insert;
  CK_SLOT_ID slot;
  unsigned after;
  char when[1024];
} Event;

#define MAX_SLOTS 64
#define MAX_EVENTS 64

/* The C_Initialize calls not yet matched by a C_Finalize. At 0 the module is stopped and lookups
   of slots and sessions are refused. */
static int initCount;
/* Goes up each time the module stops, and ResetState leaves it alone. A call that slept without
   the lock compares it with the earlier value: initCount alone would not show a stop followed by a
   new start, after which session handles begin at 1 again. */
static unsigned generation;
static int nestedInit = 1;
static CK_RV failInit;
static unsigned loginDelay = 500;
static Slot slots[MAX_SLOTS];
static int slotCount;
static Object* objects;
static CK_OBJECT_HANDLE nextObject = 1;
static Session* sessions;
static CK_SESSION_HANDLE nextSession = 1;
static Event events[MAX_EVENTS];
/* nextEvent is the first event not yet applied. Events run strictly in order, so one that waits
   for its file holds back those after it. */
static int eventCount, nextEvent;
static unsigned long long eventBase;
/* Slots whose events were applied but not yet fetched, oldest first. Any call that pumps events
   may add to it, so a change first noticed by C_GetSlotList is still delivered by
   C_WaitForSlotEvent. */
static CK_SLOT_ID pendingEvents[MAX_EVENTS];
static int pendingCount;

/* Values are overwritten before they are freed because they may be parts of a private key. The
   object must already be out of the list, as ResetState and RemoveObject see to. */
static void FreeObject(Object* o) {
  CK_ULONG i;
  for (i = 0; i < o->count; ++i) {
    if (o->attrs[i].value) memset(o->attrs[i].value, 0, o->attrs[i].len);
    free(o->attrs[i].value);
  }
  free(o->attrs);
  free(o);
}

/* Expects a session that is already unlinked. Its session objects are not touched here;
   CloseSessionNow removes them. */
static void FreeSession(Session* s) {
  free(s->found);
  if (s->digest) FakeDigestFree(s->digest);
  free(s);
}

/* Empties the module before a script is read, after a failed start and at the last C_Finalize.
   initCount and generation are left to the callers. Handles begin at 1 again, so a run of the same
   script and calls gives the same numbers in the log. */
static void ResetState(void) {
  while (objects) {
    Object* o = objects;
    objects = o->next;
    FreeObject(o);
  }
  while (sessions) {
    Session* s = sessions;
    sessions = s->next;
    FreeSession(s);
  }
  memset(slots, 0, sizeof slots);
  slotCount = 0;
  eventCount = nextEvent = pendingCount = 0;
  nextObject = nextSession = 1;
  nestedInit = 1;
  failInit = CKR_OK;
  loginDelay = 500;
  scriptLogPath[0] = '\0';
}

/* Sets or replaces one attribute; when memory runs out it returns 0 and leaves the object as it
   was. A type occurs once per object, so defaults can be set first and template values laid over
   them. */
static int SetAttr(Object* o, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int sensitive) {
  CK_ULONG i;
  /* The copy is made before the old value is freed, so value may even point into the same object.
     At least 1 byte is asked for, as malloc(0) may return NULL and would look like a lack of
     memory. */
  CK_BYTE* copy = (CK_BYTE*)malloc(len ? len : 1);
  if (!copy) return 0;
  if (len) memcpy(copy, value, len);
  for (i = 0; i < o->count; ++i)
    if (o->attrs[i].type == type) {
      free(o->attrs[i].value);
      o->attrs[i].value = copy;
      o->attrs[i].len = len;
      o->attrs[i].sensitive = sensitive;
      return 1;
    }
  {
    /* On failure realloc leaves the old array valid, so o->attrs is changed only after the check.
       Growing can move the array: an Attr pointer from FindAttr must not be used after a SetAttr
       that adds a type. */
    Attr* grown = (Attr*)realloc(o->attrs, (o->count + 1) * sizeof *grown);
    if (!grown) {
      free(copy);
      return 0;
    }
    o->attrs = grown;
  }
  o->attrs[o->count].type = type;
  o->attrs[o->count].value = copy;
  o->attrs[o->count].len = len;
  o->attrs[o->count].sensitive = sensitive;
  ++o->count;
  return 1;
}

static int SetUlong(Object* o, CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return SetAttr(o, type, &v, sizeof v, 0); }
static int SetBool(Object* o, CK_ATTRIBUTE_TYPE type, int v) {
  CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
  return SetAttr(o, type, &b, 1, 0);
}

static Attr* FindAttr(const Object* o, CK_ATTRIBUTE_TYPE type) {
  CK_ULONG i;
  for (i = 0; i < o->count; ++i)
    if (o->attrs[i].type == type) return &o->attrs[i];
  return NULL;
}

/* A missing attribute counts as false, and so does one whose length is not 1, for example a
   boolean passed as a CK_ULONG. */
static int AttrTrue(const Object* o, CK_ATTRIBUTE_TYPE type) {
  const Attr* a = FindAttr(o, type);
  return a && a->len == 1 && a->value[0] != 0;
}

static Object* NewObject(int slot, CK_SESSION_HANDLE session) {
  Object* o = (Object*)calloc(1, sizeof *o);
  /* New objects go to the end of the list, so a search returns them in the order in which they
     were made; for a script that is the order of its lines. */
  Object** tail = &objects;
  if (!o) return NULL;
  /* Counting starts at 1 because 0 is the invalid handle in PKCS#11. A handle is not given out
     twice until the module starts again. */
  o->handle = nextObject++;
  o->slot = slot;
  o->session = session;
  while (*tail) tail = &(*tail)->next;
  *tail = o;
  return o;
}

/* Unlinks the object and frees it, so a loop over the list must read next before calling this. */
static void RemoveObject(Object* victim) {
  Object** p = &objects;
  while (*p && *p != victim) p = &(*p)->next;
  if (*p) *p = victim->next;
  FreeObject(victim);
}

static Slot* SlotById(CK_SLOT_ID id) {
  int i;
  for (i = 0; i < slotCount; ++i)
    if (slots[i].id == id) return &slots[i];
  return NULL;
}

static Session* SessionByHandle(CK_SESSION_HANDLE h) {
  Session* s;
  for (s = sessions; s; s = s->next)
    if (s->handle == h) return s;
  return NULL;
}

static int SessionCount(int slot, int rwOnly) {
  int n = 0;
  Session* s;
  for (s = sessions; s; s = s->next)
    if (s->slot == slot && (!rwOnly || (s->flags & CKF_RW_SESSION))) ++n;
  return n;
}

/* Ends a session completely: its session objects are removed, it is unlinked and freed, and the
   token is logged out when this was the slot's last session. The pointer must not be used
   afterwards. */
static void CloseSessionNow(Session* victim) {
  Session** p = &sessions;
  Object* o = objects;
  int slot = victim->slot;
  while (o) {
    /* Read first, because RemoveObject frees o. */
    Object* next = o->next;
    if (o->session == victim->handle) RemoveObject(o);
    o = next;
  }
  while (*p && *p != victim) p = &(*p)->next;
  if (*p) *p = victim->next;
  FreeSession(victim);
  /* Counted after the unlinking, so the closed session is not in the sum. The slot index was saved
     above because victim is already freed here. */
  if (SessionCount(slot, 0) == 0) slots[slot].loggedIn = -1;
}

static void CloseSlotSessions(int slot) {
  Session* s = sessions;
  while (s) {
    Session* next = s->next;
    if (s->slot == slot) CloseSessionNow(s);
    s = next;
  }
  slots[slot].loggedIn = -1;
}

/* Applies the scripted events that are due and queues them for C_WaitForSlotEvent. */
static void PumpEvents(void) {
  /* Runs with the lock held at each slot or session lookup, in C_GetSlotList and in the loop of
     C_WaitForSlotEvent. A scripted change thus shows at the next such call without a thread of its
     own, and several due events are applied in one go. */
  while (nextEvent < eventCount) {
    const Event* e = &events[nextEvent];
    unsigned long long now = NowMs();
    Slot* slot;
    /* With eventBase 1000 and after 300 the event is due once now reaches 1300. Returning, instead
       of trying the next event, keeps the scripted order. */
    if (now - eventBase < e->after) return;
    /* The file is looked for only when the delay is over, so both conditions have to be met. */
    if (e->when[0] && !FileExists(e->when)) return;
    slot = SlotById(e->slot);
    if (slot) {
      /* The removal ends the logins and removes the session objects; the token objects stay in the
         list for a later insert. */
      if (!e->insert) CloseSlotSessions((int)(slot - slots));
      /* An insert on a slot for which the script describes no token leaves it empty, but the event
         is still queued below. */
      slot->present = e->insert && slot->hasToken;
      slot->wrongTries = 0;
    }
    if (pendingCount < MAX_EVENTS) pendingEvents[pendingCount++] = e->slot;
    /* The next delay counts from when this event was applied, not from when it was due. If nobody
       called for 5 seconds, an event scripted 100 ms after this one comes 100 ms after the call
       that noticed this one. */
    eventBase = now;
    ++nextEvent;
  }
}

/* ---- the script ---------------------------------------------------------------------- */

static char scriptFolder[1024];
static char scriptError[256];

static void ScriptFail(int line, const char* what) {
  /* Only the first message is kept; LoadScript empties scriptError before it starts. */
  if (!scriptError[0]) snprintf(scriptError, sizeof scriptError, "line %d: %s", line, what);
}

static void ResolvePath(const char* name, char* out, size_t size) {
  /* A leading slash or backslash, or a drive letter such as C:, marks a full path. Other names are
     put behind scriptFolder, which ends with its separator: with /tmp/t/ the name a.pem becomes
     /tmp/t/a.pem. */
  int full = name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':');
  if (full)
    snprintf(out, size, "%s", name);
  else
    snprintf(out, size, "%s%s", scriptFolder, name);
}

/* Returns the whole file in memory that the caller frees, or NULL when it cannot be read. *len is
   set on success only. */
static CK_BYTE* ReadFileBytes(const char* name, CK_ULONG* len) {
  char path[1024];
  FILE* f;
  CK_BYTE* data = NULL;
  long size;
  ResolvePath(name, path, sizeof path);
  f = fopen(path, "rb");
  if (!f) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* One byte more for the 0 that is put behind the data and not counted in *len. LoadScript
       needs it to walk through the script as a string. */
    data = (CK_BYTE*)malloc((size_t)size + 1);
    if (data && fread(data, 1, (size_t)size, f) != (size_t)size) {
      free(data);
      data = NULL;
    }
    if (data) {
      data[size] = 0;
      *len = (CK_ULONG)size;
    }
  }
  fclose(f);
  return data;
}

/* PEM (the first block) decoded in place; DER is left as it is. */
static void PemInPlace(CK_BYTE* data, CK_ULONG* len) {
  /* Data without the PEM opening passes untouched. Base64 takes four characters for three bytes,
     so the decoded form fits into the same buffer. */
  if (*len < 11 || memcmp(data, "-----BEGIN", 10) != 0) return;
  *len = (CK_ULONG)FakePemToDer(data, *len);
}

/* One DER element at *p (before end): its tag, value and length; advances *p. */
static int DerNext(const CK_BYTE** p, const CK_BYTE* end, int* tag, const CK_BYTE** value, size_t* len) {
  const CK_BYTE* q = *p;
  size_t n;
  /* An element needs at least a tag and a length byte. *p moves on success only, so a failed read
     leaves the caller's position as it was. */
  if (end - q < 2) return 0;
  *tag = *q++;
  n = *q++;
  /* Above 0x7F the low seven bits give the number of length bytes: 82 01 0A has two and means 266.
     The byte 80, a length left open, is not allowed in DER and is refused, as are more than four
     length bytes. */
  if (n & 0x80) {
    int bytes = (int)(n & 0x7F);
    if (bytes == 0 || bytes > 4 || end - q < bytes) return 0;
    for (n = 0; bytes > 0; --bytes) n = (n << 8) | *q++;
  }
  /* The claimed length is checked against what is left, so value and len stay inside the buffer.
     The parsers below depend on this and do no bounds checks of their own on contents. */
  if ((size_t)(end - q) < n) return 0;
  *value = q;
  *len = n;
  *p = q + n;
  return 1;
}

static void StripZeros(const CK_BYTE** v, size_t* len) {
  /* DER puts a 0 byte in front of a positive integer whose top bit is set, so 00 C1 becomes C1.
     One byte is kept in any case, so the number 0 stays a single 0. */
  while (*len > 1 && **v == 0) {
    ++*v;
    --*len;
  }
}

/* The parts of a PKCS #1 RSAPrivateKey or PKCS #8 PrivateKeyInfo (pointers into der). */
static int ParseRsaKey(const CK_BYTE* der, size_t derLen, const CK_BYTE* part[8], size_t partLen[8]) {
  const CK_BYTE* p = der;
  const CK_BYTE* v;
  const CK_BYTE* end;
  size_t len;
  int tag, i;
  /* Both formats begin with a SEQUENCE that holds an INTEGER version. The element after it tells
     them apart: another integer in PKCS #1, the algorithm's SEQUENCE in PKCS #8. */
  if (!DerNext(&p, der + derLen, &tag, &v, &len) || tag != 0x30) return 0;
  p = v;
  end = v + len;
  if (!DerNext(&p, end, &tag, &v, &len) || tag != 0x02) return 0; /* version */
  if (p < end && *p == 0x30) {                                       /* PKCS #8 */
    if (!DerNext(&p, end, &tag, &v, &len)) return 0;                 /* algorithm */
    if (!DerNext(&p, end, &tag, &v, &len) || tag != 0x04) return 0;
    /* The octet string of PKCS #8 holds a complete PKCS #1 key, so the same function reads it. The
       algorithm is stepped over without a look at it; a key of another kind fails when its content
       does not parse as eight integers. */
    return ParseRsaKey(v, len, part, partLen);
  }
  /* The integers come in the order n, e, d, p, q, dp, dq, qinv. Callers take 0 and 1 for the
     public half and 2 to 7 for the private parts. */
  for (i = 0; i < 8; ++i) {
    if (!DerNext(&p, end, &tag, &part[i], &partLen[i]) || tag != 0x02) return 0;
    StripZeros(&part[i], &partLen[i]);
  }
  return 1;
}

/* The serial number, issuer and subject of a certificate (whole elements). */
static int ParseCertificate(const CK_BYTE* der, size_t derLen, const CK_BYTE* field[3], size_t fieldLen[3]) {
  const CK_BYTE* p = der;
  const CK_BYTE* v;
  const CK_BYTE* end;
  const CK_BYTE* start;
  size_t len;
  int tag, i;
  if (!DerNext(&p, der + derLen, &tag, &v, &len) || tag != 0x30) return 0;
  p = v;
  if (!DerNext(&p, v + len, &tag, &v, &len) || tag != 0x30) return 0; /* tbsCertificate */
  p = v;
  end = v + len;
  /* The version is optional: a version 1 certificate leaves it out and starts with the serial
     number. */
  if (p < end && *p == 0xA0 && !DerNext(&p, end, &tag, &v, &len)) return 0; /* version */
  /* serial, signature, issuer, validity, subject */
  for (i = 0; i < 5; ++i) {
    /* start keeps the beginning of the element with its tag, since the serial number, issuer and
       subject attributes hold the complete encoding and not just the content. Elements 1 and 3,
       the signature algorithm and the validity, are only stepped over. */
    start = p;
    if (!DerNext(&p, end, &tag, &v, &len)) return 0;
    if (i == 0) field[0] = start, fieldLen[0] = (size_t)(p - start);
    if (i == 2) field[1] = start, fieldLen[1] = (size_t)(p - start);
    if (i == 4) field[2] = start, fieldLen[2] = (size_t)(p - start);
  }
  return 1;
}

static int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Hex digits into out (room for strlen/2 bytes); -1 when not hex. */
static long ParseHex(const char* text, CK_BYTE* out) {
  size_t n = strlen(text), i;
  /* An odd number of digits cannot make whole bytes. An empty text passes and gives 0 bytes, and
     "3021" gives the two bytes 30 and 21. On failure out may already be partly written. */
  if (n % 2) return -1;
  for (i = 0; i < n; i += 2) {
    int hi = HexValue((unsigned char)text[i]), lo = HexValue((unsigned char)text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = (CK_BYTE)(hi * 16 + lo);
  }
  return (long)(n / 2);
}

/* Base 0 lets strtoul read 0x150 as 336, and a number with a leading 0 as octal. An empty text is
   refused, and so is one with something left over, such as "12x". */
static int ParseNumber(const char* text, unsigned long* out) {
  char* end;
  if (!text || !*text) return 0;
  *out = strtoul(text, &end, 0);
  return *end == '\0';
}

static const struct {
  const char* name;
  CK_ATTRIBUTE_TYPE type;
} attrNames[] = {
    {"CKA_CLASS", CKA_CLASS},
    {"CKA_TOKEN", CKA_TOKEN},
    {"CKA_PRIVATE", CKA_PRIVATE},
    {"CKA_LABEL", CKA_LABEL},
    {"CKA_APPLICATION", CKA_APPLICATION},
    {"CKA_VALUE", CKA_VALUE},
    {"CKA_CERTIFICATE_TYPE", CKA_CERTIFICATE_TYPE},
    {"CKA_ISSUER", CKA_ISSUER},
    {"CKA_SERIAL_NUMBER", CKA_SERIAL_NUMBER},
    {"CKA_KEY_TYPE", CKA_KEY_TYPE},
    {"CKA_SUBJECT", CKA_SUBJECT},
    {"CKA_ID", CKA_ID},
    {"CKA_SENSITIVE", CKA_SENSITIVE},
    {"CKA_ENCRYPT", CKA_ENCRYPT},
    {"CKA_DECRYPT", CKA_DECRYPT},
    {"CKA_WRAP", CKA_WRAP},
    {"CKA_UNWRAP", CKA_UNWRAP},
    {"CKA_SIGN", CKA_SIGN},
    {"CKA_SIGN_RECOVER", CKA_SIGN_RECOVER},
    {"CKA_VERIFY", CKA_VERIFY},
    {"CKA_VERIFY_RECOVER", CKA_VERIFY_RECOVER},
    {"CKA_DERIVE", CKA_DERIVE},
    {"CKA_START_DATE", CKA_START_DATE},
    {"CKA_END_DATE", CKA_END_DATE},
    {"CKA_MODULUS", CKA_MODULUS},
    {"CKA_MODULUS_BITS", CKA_MODULUS_BITS},
    {"CKA_PUBLIC_EXPONENT", CKA_PUBLIC_EXPONENT},
    {"CKA_EXTRACTABLE", CKA_EXTRACTABLE},
    {"CKA_LOCAL", CKA_LOCAL},
    {"CKA_NEVER_EXTRACTABLE", CKA_NEVER_EXTRACTABLE},
    {"CKA_ALWAYS_SENSITIVE", CKA_ALWAYS_SENSITIVE},
    {"CKA_MODIFIABLE", CKA_MODIFIABLE},
};

static int ParseAttrType(const char* text, CK_ATTRIBUTE_TYPE* type) {
  unsigned long v;
  size_t i;
  /* Names are tried first; a type that is not in the table can still be given as a number. */
  for (i = 0; i < sizeof attrNames / sizeof attrNames[0]; ++i)
    if (strcmp(text, attrNames[i].name) == 0) {
      *type = attrNames[i].type;
      return 1;
    }
  if (!ParseNumber(text, &v)) return 0;
  *type = v;
  return 1;
}

/* attr <type> <kind> <value> onto o. */
static int ScriptAttr(Object* o, char** w, int n) {
  CK_ATTRIBUTE_TYPE type;
  unsigned long v;
  /* o is NULL when there is nothing to change, for example for a public-attr line right after a
     keypair line with no-public. That fails the line, as does any count of words other than four. */
  if (!o || n != 4 || !ParseAttrType(w[1], &type)) return 0;
  if (strcmp(w[2], "bool") == 0) {
    int b = strcmp(w[3], "true") == 0 || strcmp(w[3], "1") == 0;
    /* Anything but the four accepted words fails instead of counting as false, so a typing error
       stops the script. */
    if (!b && strcmp(w[3], "false") != 0 && strcmp(w[3], "0") != 0) return 0;
    return SetBool(o, type, b);
  }
  if (strcmp(w[2], "ulong") == 0) return ParseNumber(w[3], &v) && SetUlong(o, type, v);
  if (strcmp(w[2], "text") == 0) return SetAttr(o, type, w[3], (CK_ULONG)strlen(w[3]), 0);
  if (strcmp(w[2], "hex") == 0) {
    CK_BYTE buf[2048];
    long len;
    /* Two digits a byte, so at most 4096 digits for the 2048 bytes of buf. This must come before
       ParseHex, which has no limit of its own. */
    if (strlen(w[3]) > 2 * sizeof buf || (len = ParseHex(w[3], buf)) < 0) return 0;
    return SetAttr(o, type, buf, (CK_ULONG)len, 0);
  }
  return 0;
}

/* Splits a line into words in place; returns their count. */
static int SplitWords(char* line, char** words, int max) {
  /* words gets pointers into line, so they live only as long as its buffer. The line slot 1 "My
     Slot" gives three words, the last one without its quotes. -1 means more than max words or a
     quote that is not closed. */
  int n = 0;
  char* p = line;
  while (*p) {
    char* out;
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (!*p) break;
    if (n == max) return -1;
    if (*p == '"') {
      out = ++p;
      words[n++] = out;
      while (*p && *p != '"') {
        /* The backslash is passed over and the character behind it copied as it is. out falls one
           behind p with each escape, so writing does not overtake reading. */
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
        *out++ = *p++;
      }
      if (*p != '"') return -1;
      ++p;
      *out = '\0';
    } else {
      words[n++] = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\r') ++p;
      /* At the end of the line p stays on the terminator, so that the outer loop stops there. */
      if (*p) *p++ = '\0';
    }
  }
  return n;
}

/* Longer text is cut and the result is terminated: a label of 33 bytes takes 32 characters. */
static void CopyText(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

/* Looks up "key value" pairs: the value after the word key, or NULL. */
static const char* Option(char** w, int n, int from, const char* key) {
  int i;
  /* Steps one word at a time and not by pairs, because single words such as software or absent may
     stand between the pairs. A key that ends the line has no value and counts as missing. */
  for (i = from; i + 1 < n; ++i)
    if (strcmp(w[i], key) == 0) return w[i + 1];
  return NULL;
}

static int HasWord(char** w, int n, int from, const char* word) {
  int i;
  for (i = from; i < n; ++i)
    if (strcmp(w[i], word) == 0) return 1;
  return 0;
}

static int ScriptToken(Slot* s, char** w, int n) {
  const char* v;
  unsigned long num, max;
  /* A slot takes one token; a second token line for it fails the script. */
  if (n < 2 || s->hasToken) return 0;
  s->hasToken = 1;
  /* An absent token is described in full but not inserted; only an insert event makes it present. */
  s->present = !HasWord(w, n, 2, "absent");
  CopyText(s->label, sizeof s->label, w[1]);
  CopyText(s->serial, sizeof s->serial, (v = Option(w, n, 2, "serial")) ? v : "0000000000000001");
  CopyText(s->model, sizeof s->model, (v = Option(w, n, 2, "model")) ? v : "Fake");
  CopyText(s->tokenManufacturer, sizeof s->tokenManufacturer,
           (v = Option(w, n, 2, "manufacturer")) ? v : "Fake");
  /* The default PIN, PUK and officer PIN are those of DefaultSlots; keep the two in step. */
  CopyText(s->pin, sizeof s->pin, (v = Option(w, n, 2, "pin")) ? v : "1234");
  CopyText(s->puk, sizeof s->puk, (v = Option(w, n, 2, "puk")) ? v : "12345678");
  CopyText(s->soPin, sizeof s->soPin, (v = Option(w, n, 2, "so-pin")) ? v : "87654321");
  s->pinTries = 0;
  if ((v = Option(w, n, 2, "pin-tries"))) {
    if (!ParseNumber(v, &num)) return 0;
    s->pinTries = (int)num;
  }
  s->minPin = 4;
  s->maxPin = 8;
  if ((v = Option(w, n, 2, "pin-len"))) {
    int i;
    /* Option gives only one value, so the position of the word is searched for again to reach both
       numbers. For token "T" pin-len 6 12 there are 5 words, the loop stops at i = 2, and words 3
       and 4 give 6 and 12. With one number missing i + 2 reaches n and the line fails. */
    for (i = 2; i + 2 < n && strcmp(w[i], "pin-len") != 0; ++i) {
    }
    if (i + 2 >= n || !ParseNumber(w[i + 1], &num) || !ParseNumber(w[i + 2], &max)) return 0;
    s->minPin = num;
    s->maxPin = max;
  }
  s->tokenFlags = CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  if ((v = Option(w, n, 2, "flags"))) {
    char flags[256];
    char* f;
    /* strtok cuts up the text it reads, so it works on a copy and the words of the line stay
       whole. */
    CopyText(flags, sizeof flags, v);
    /* The other flags add a bit, while uninitialised takes away the two that were set as a default
       above. An unknown name fails the line. */
    for (f = strtok(flags, ","); f; f = strtok(NULL, ",")) {
      if (strcmp(f, "login") == 0)
        s->tokenFlags |= CKF_LOGIN_REQUIRED;
      else if (strcmp(f, "protected") == 0)
        s->tokenFlags |= CKF_PROTECTED_AUTHENTICATION_PATH;
      else if (strcmp(f, "change") == 0)
        s->tokenFlags |= CKF_USER_PIN_TO_BE_CHANGED;
      else if (strcmp(f, "write-protected") == 0)
        s->tokenFlags |= CKF_WRITE_PROTECTED;
      else if (strcmp(f, "locked") == 0)
        s->tokenFlags |= CKF_USER_PIN_LOCKED;
      else if (strcmp(f, "uninitialised") == 0)
        s->tokenFlags &= ~(CK_FLAGS)(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
      else
        return 0;
    }
  }
  return 1;
}

static Object* ScriptCert(int slot, char** w, int n) {
  CK_ULONG len = 0;
  CK_BYTE* der = ReadFileBytes(w[1], &len);
  CK_BYTE id[256];
  const CK_BYTE* field[3];
  size_t fieldLen[3];
  const char* v;
  long idLen = 0;
  Object* o = NULL;
  if (!der) return NULL;
  PemInPlace(der, &len);
  if ((v = Option(w, n, 2, "id")) && (strlen(v) > 2 * sizeof id || (idLen = ParseHex(v, id)) < 0)) v = NULL;
  /* The object is made only after the certificate has parsed, so a bad file leaves nothing in the
     list. The fields point into der; SetAttr copies them, which is why der can be freed below. */
  if (ParseCertificate(der, len, field, fieldLen) && (o = NewObject(slot, 0)) != NULL) {
    SetUlong(o, CKA_CLASS, CKO_CERTIFICATE);
    SetUlong(o, CKA_CERTIFICATE_TYPE, CKC_X_509);
    SetBool(o, CKA_TOKEN, 1);
    SetBool(o, CKA_PRIVATE, HasWord(w, n, 2, "private"));
    SetBool(o, CKA_MODIFIABLE, 1);
    v = Option(w, n, 2, "label");
    SetAttr(o, CKA_LABEL, v ? v : "", v ? (CK_ULONG)strlen(v) : 0, 0);
    SetAttr(o, CKA_ID, id, (CK_ULONG)idLen, 0);
    SetAttr(o, CKA_SERIAL_NUMBER, field[0], (CK_ULONG)fieldLen[0], 0);
    SetAttr(o, CKA_ISSUER, field[1], (CK_ULONG)fieldLen[1], 0);
    SetAttr(o, CKA_SUBJECT, field[2], (CK_ULONG)fieldLen[2], 0);
    SetAttr(o, CKA_VALUE, der, len, 0);
  }
  free(der);
  return o;
}

/* Attributes that both halves of a key pair share; the same CKA_ID on both lets a caller go from
   one to the other. CKA_TOKEN becomes true here, so C_GenerateKeyPair has to set it back to false
   before it applies its templates. */
static void KeyCommon(Object* o, const char* label, const CK_BYTE* id, long idLen, const CK_BYTE* n,
                      size_t nLen, const CK_BYTE* e, size_t eLen) {
  SetUlong(o, CKA_KEY_TYPE, CKK_RSA);
  SetBool(o, CKA_TOKEN, 1);
  SetBool(o, CKA_MODIFIABLE, 1);
  SetBool(o, CKA_DERIVE, 0);
  SetBool(o, CKA_LOCAL, 0);
  SetAttr(o, CKA_LABEL, label ? label : "", label ? (CK_ULONG)strlen(label) : 0, 0);
  SetAttr(o, CKA_ID, id, (CK_ULONG)idLen, 0);
  SetAttr(o, CKA_MODULUS, n, (CK_ULONG)nLen, 0);
  SetAttr(o, CKA_PUBLIC_EXPONENT, e, (CK_ULONG)eLen, 0);
}

/* In the order in which ParseRsaKey delivers parts 2 to 7, since ScriptKeyPair pairs the two by
   index. */
static const CK_ATTRIBUTE_TYPE privateParts[6] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                                   CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

/* Defaults for a private key. Attr lines and templates are applied after them, so a single one,
   such as CKA_SIGN, can be switched off without touching the rest. */
static void PrivateKeyFlags(Object* o) {
  SetUlong(o, CKA_CLASS, CKO_PRIVATE_KEY);
  SetBool(o, CKA_PRIVATE, 1);
  SetBool(o, CKA_SENSITIVE, 1);
  SetBool(o, CKA_ALWAYS_SENSITIVE, 1);
  SetBool(o, CKA_EXTRACTABLE, 0);
  SetBool(o, CKA_NEVER_EXTRACTABLE, 1);
  SetBool(o, CKA_SIGN, 1);
  SetBool(o, CKA_SIGN_RECOVER, 0);
  SetBool(o, CKA_DECRYPT, 1);
  SetBool(o, CKA_UNWRAP, 1);
}

static void PublicKeyFlags(Object* o, size_t nLen, const CK_BYTE* n) {
  CK_ULONG bits = (CK_ULONG)nLen * 8;
  CK_BYTE top = nLen ? n[0] : 0;
  /* Takes off the leading zero bits of the first byte: 128 bytes that start with 5A give 1024 - 1
     = 1023 bits. Only that byte is looked at, so n must come without leading zero bytes, as
     ParseRsaKey leaves it. */
  while (bits && !(top & 0x80)) {
    --bits;
    top = (CK_BYTE)(top << 1);
  }
  SetUlong(o, CKA_CLASS, CKO_PUBLIC_KEY);
  SetBool(o, CKA_PRIVATE, 0);
  SetBool(o, CKA_VERIFY, 1);
  SetBool(o, CKA_VERIFY_RECOVER, 0);
  SetBool(o, CKA_ENCRYPT, 1);
  SetBool(o, CKA_WRAP, 1);
  SetUlong(o, CKA_MODULUS_BITS, bits);
}

static int ScriptKeyPair(int slot, char** w, int n, Object** priv, Object** pub) {
  CK_ULONG len = 0;
  CK_BYTE* der = ReadFileBytes(w[1], &len);
  CK_BYTE id[256];
  const CK_BYTE* part[8];
  size_t partLen[8];
  const char* v;
  long idLen = 0;
  int i, ok = 0;
  *priv = *pub = NULL;
  if (!der) return 0;
  PemInPlace(der, &len);
  /* An id that is not hex or is longer than 256 bytes fails the line before any object is made. */
  if ((v = Option(w, n, 2, "id")) && (strlen(v) > 2 * sizeof id || (idLen = ParseHex(v, id)) < 0)) {
    free(der);
    return 0;
  }
  if (ParseRsaKey(der, len, part, partLen) && (*priv = NewObject(slot, 0)) != NULL) {
    const char* label = Option(w, n, 2, "label");
    PrivateKeyFlags(*priv);
    KeyCommon(*priv, label, id, idLen, part[0], partLen[0], part[1], partLen[1]);
    /* The last argument marks each part as sensitive: the module's own RSA can use it, but
       C_GetAttributeValue does not hand it out. */
    for (i = 0; i < 6; ++i) SetAttr(*priv, privateParts[i], part[i + 2], (CK_ULONG)partLen[i + 2], 1);
    ok = 1;
    /* With no-public *pub stays NULL, which is a success and makes a following public-attr line
       fail. */
    if (!HasWord(w, n, 2, "no-public")) {
      ok = (*pub = NewObject(slot, 0)) != NULL;
      if (ok) {
        PublicKeyFlags(*pub, partLen[0], part[0]);
        KeyCommon(*pub, label, id, idLen, part[0], partLen[0], part[1], partLen[1]);
      }
    }
  }
  /* The file's bytes hold the private key, so they are cleared before the memory is given back.
     The objects have copies of their own. */
  memset(der, 0, len);
  free(der);
  return ok;
}

static Object* ScriptData(int slot, char** w, int n) {
  /* The object joins the list before its value is read. When the value turns out bad the function
     returns NULL, the script fails, and ResetState in C_Initialize frees the object. */
  Object* o = NewObject(slot, 0);
  const char* v;
  if (!o) return NULL;
  SetUlong(o, CKA_CLASS, CKO_DATA);
  SetBool(o, CKA_TOKEN, 1);
  SetBool(o, CKA_PRIVATE, HasWord(w, n, 1, "private"));
  SetBool(o, CKA_MODIFIABLE, 1);
  v = Option(w, n, 1, "label");
  SetAttr(o, CKA_LABEL, v ? v : "", v ? (CK_ULONG)strlen(v) : 0, 0);
  v = Option(w, n, 1, "application");
  SetAttr(o, CKA_APPLICATION, v ? v : "", v ? (CK_ULONG)strlen(v) : 0, 0);
  /* The first of value, value-hex and value-file that is found counts. Without any of them
     CKA_VALUE still exists, with length 0. */
  if ((v = Option(w, n, 1, "value"))) {
    SetAttr(o, CKA_VALUE, v, (CK_ULONG)strlen(v), 0);
  } else if ((v = Option(w, n, 1, "value-hex"))) {
    CK_BYTE* buf = (CK_BYTE*)malloc(strlen(v) / 2 + 1);
    long len = buf ? ParseHex(v, buf) : -1;
    if (len >= 0) SetAttr(o, CKA_VALUE, buf, (CK_ULONG)len, 0);
    free(buf);
    if (len < 0) return NULL;
  } else if ((v = Option(w, n, 1, "value-file"))) {
    CK_ULONG len = 0;
    CK_BYTE* data = ReadFileBytes(v, &len);
    if (!data) return NULL;
    SetAttr(o, CKA_VALUE, data, len, 0);
    free(data);
  } else {
    SetAttr(o, CKA_VALUE, "", 0, 0);
  }
  return o;
}

/* Carries out one statement and returns 0 to fail the script. last and lastPub remember the
   objects that attr and public-attr lines change: last moves on with each cert, keypair and data
   line, lastPub with keypair lines only. */
static int ScriptLine(char* line, int lineNo, Object** last, Object** lastPub) {
  char* w[32];
  int n = SplitWords(line, w, 32);
  /* Index of the slot declared last, or -1 before the first slot line. */
  int slot = slotCount - 1;
  unsigned long num;
  if (n < 0) return 0;
  if (n == 0 || w[0][0] == '#') return 1;
  (void)lineNo;
  if (strcmp(w[0], "option") == 0) {
    if (n != 3) return 0;
    if (strcmp(w[1], "nested-init") == 0) {
      nestedInit = strcmp(w[2], "off") != 0;
      return strcmp(w[2], "on") == 0 || strcmp(w[2], "off") == 0;
    }
    /* The comma makes the result 1 whatever number was stored, so fail-init 0 is a valid line and
       means no failure. */
    if (strcmp(w[1], "fail-init") == 0) return ParseNumber(w[2], &num) && ((failInit = num), 1);
    if (strcmp(w[1], "login-delay") == 0) return ParseNumber(w[2], &num) && ((loginDelay = (unsigned)num), 1);
    if (strcmp(w[1], "log") == 0) {
      ResolvePath(w[2], scriptLogPath, sizeof scriptLogPath);
      return 1;
    }
    return 0;
  }
  if (strcmp(w[0], "slot") == 0) {
    const char* v;
    /* An id may occur once, since SlotById returns the first match. ResetState has cleared the
       array, so what is not set here is zero. */
    if (n < 3 || slotCount == MAX_SLOTS || !ParseNumber(w[1], &num) || SlotById(num)) return 0;
    slot = slotCount++;
    slots[slot].id = num;
    slots[slot].loggedIn = -1;
    CopyText(slots[slot].description, sizeof slots[slot].description, w[2]);
    CopyText(slots[slot].manufacturer, sizeof slots[slot].manufacturer,
             (v = Option(w, n, 3, "manufacturer")) ? v : "Fake");
    slots[slot].software = HasWord(w, n, 3, "software");
    return 1;
  }
  if (strcmp(w[0], "event") == 0) {
    Event* e;
    const char* v;
    if (n < 3 || eventCount == MAX_EVENTS || !ParseNumber(w[2], &num)) return 0;
    /* The id is not checked against the slots, so an event line may stand before the line of its
       slot. */
    e = &events[eventCount++];
    memset(e, 0, sizeof *e);
    e->insert = strcmp(w[1], "insert") == 0;
    if (!e->insert && strcmp(w[1], "remove") != 0) return 0;
    e->slot = num;
    if ((v = Option(w, n, 3, "after"))) {
      if (!ParseNumber(v, &num)) return 0;
      e->after = (unsigned)num;
    }
    if ((v = Option(w, n, 3, "when"))) ResolvePath(v, e->when, sizeof e->when);
    return 1;
  }
  if (strcmp(w[0], "attr") == 0) return ScriptAttr(*last, w, n);
  if (strcmp(w[0], "public-attr") == 0) return ScriptAttr(*lastPub, w, n);
  if (slot < 0) return 0; /* the rest belong to a slot */
  if (strcmp(w[0], "token") == 0) return ScriptToken(&slots[slot], w, n);
  /* Certificates, keys and data are contents of a token, so a token line has to come first. */
  if (!slots[slot].hasToken) return 0;
  if (strcmp(w[0], "cert") == 0) return n >= 2 && (*last = ScriptCert(slot, w, n)) != NULL;
  if (strcmp(w[0], "keypair") == 0) {
    Object *priv, *pub;
    if (n < 2 || !ScriptKeyPair(slot, w, n, &priv, &pub)) return 0;
    *last = priv;
    *lastPub = pub;
    return 1;
  }
  if (strcmp(w[0], "data") == 0) return (*last = ScriptData(slot, w, n)) != NULL;
  return 0;
}

/* The setup without a script. Unlike a token line without flags, it makes the token require a
   login. */
static void DefaultSlots(void) {
  Slot* s = &slots[0];
  slotCount = 1;
  s->id = 1;
  s->loggedIn = -1;
  CopyText(s->description, sizeof s->description, "Fake Slot");
  CopyText(s->manufacturer, sizeof s->manufacturer, "Fake");
  s->hasToken = s->present = 1;
  CopyText(s->label, sizeof s->label, "Fake Token");
  CopyText(s->serial, sizeof s->serial, "0000000000000001");
  CopyText(s->model, sizeof s->model, "Fake");
  CopyText(s->tokenManufacturer, sizeof s->tokenManufacturer, "Fake");
  CopyText(s->pin, sizeof s->pin, "1234");
  CopyText(s->puk, sizeof s->puk, "12345678");
  CopyText(s->soPin, sizeof s->soPin, "87654321");
  s->minPin = 4;
  s->maxPin = 8;
  s->tokenFlags = CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
}

/* Reads the script into the state; 0 with scriptError set on a bad line. */
static int LoadScript(void) {
  char path[1024];
  CK_ULONG len = 0;
  CK_BYTE* text;
  char *line, *next;
  int lineNo = 0;
  Object* last = NULL;
  Object* lastPub = NULL;
  char* slash;
  scriptError[0] = '\0';
  if (!GetEnv("FAKE_P11_SCRIPT", path, sizeof path)) {
    DefaultSlots();
    return 1;
  }
  CopyText(scriptFolder, sizeof scriptFolder, path);
  slash = strrchr(scriptFolder, '/');
  /* A Windows path can mix both separators, so the later one counts: C:\t/a.script gives the
     folder C:\t/. */
  if (!slash || (strrchr(scriptFolder, '\\') && strrchr(scriptFolder, '\\') > slash))
    slash = strrchr(scriptFolder, '\\');
  if (slash)
    slash[1] = '\0';
  else
    scriptFolder[0] = '\0';
  text = ReadFileBytes(path, &len);
  if (!text) {
    ScriptFail(0, "script not readable");
    return 0;
  }
  for (line = (char*)text; line; line = next) {
    /* The last line may lack its newline; next is then NULL and ends the loop after it. A script
       that ends with a newline gives one more, empty line, which ScriptLine accepts. */
    next = strchr(line, '\n');
    if (next) *next++ = '\0';
    ++lineNo;
    if (!ScriptLine(line, lineNo, &last, &lastPub)) {
      ScriptFail(lineNo, "not understood");
      break;
    }
  }
  /* The words pointed into text, but what is kept was copied by CopyText, ResolvePath or SetAttr,
     so nothing refers to it any more. */
  free(text);
  return scriptError[0] == '\0';
}

/* ---- the functions ------------------------------------------------------------------ */

#define REQUIRE_INIT(log)                                          \
  do {                                                             \
    if (initCount == 0) return LogEnd(log, CKR_CRYPTOKI_NOT_INITIALIZED); \
  } while (0)

/* Both lookups need the lock held, because they call PumpEvents, which can close sessions. */
static Slot* LockedSlot(CK_SLOT_ID id, int needToken, CK_RV* rv);
static Session* LockedSession(CK_SESSION_HANDLE h, CK_RV* rv);

/* FAKE_P11_FAIL naming this function: a valid session answers the given rv instead. */
static Session* ScriptedFailure(const char* fn, Session* s, CK_RV* rv) {
  char buf[128], *end;
  size_t n = strlen(fn);
  unsigned long value;
  if (!s || !GetEnv("FAKE_P11_FAIL", buf, sizeof buf) || strncmp(buf, fn, n) != 0 || buf[n] != ' ') return s;
  value = strtoul(buf + n + 1, &end, 0);
  /* A value without digits is ignored. Otherwise the NULL below makes the caller skip its work;
     that holds for rv 0 too, where the call reports success without having done anything. */
  if (end == buf + n + 1) return s;
  *rv = value;
  return NULL;
}

/* The frame of a call on a session (or slot): the log line started with the handle,
 * the lock taken and the session (slot) looked up; Leave drops the lock and logs. */
static Session* EnterSession(Log* log, const char* fn, CK_SESSION_HANDLE h, CK_RV* rv) {
  LogStart(log, fn);
  LogNum(log, "session", h);
  /* The lock stays held when this returns, also when the answer is NULL, so every caller has to
     end with Leave. With NULL the reason is in *rv. */
  Lock();
  return ScriptedFailure(fn, LockedSession(h, rv), rv);
}

static Slot* EnterSlot(Log* log, const char* fn, CK_SLOT_ID id, int needToken, CK_RV* rv) {
  LogStart(log, fn);
  LogNum(log, "slot", id);
  Lock();
  return LockedSlot(id, needToken, rv);
}

static CK_RV Leave(Log* log, CK_RV rv) {
  /* The lock goes first, so that other threads do not wait for the log file. The lines of two
     threads can therefore stand in another order than that in which the calls were carried out. */
  Unlock();
  return LogEnd(log, rv);
}

static CK_RV Fake_C_Initialize(CK_VOID_PTR args) {
  char buf[8];
  Log log;
  CK_RV rv = CKR_OK;
  LogStart(&log, "C_Initialize");
  Lock();
  if (args) {
    CK_C_INITIALIZE_ARGS* a = (CK_C_INITIALIZE_ARGS*)args;
    /* PKCS#11 wants all four mutex functions or none, so only 0 and 4 pass. They are counted and
       logged but not called; the module keeps to its own lock. */
    int given = (a->CreateMutex != NULL) + (a->DestroyMutex != NULL) + (a->LockMutex != NULL) +
                (a->UnlockMutex != NULL);
    LogNum(&log, "flags", a->flags);
    LogAdd(&log, ",\"mutexes\":%s", given ? "true" : "false");
    if (a->pReserved || (given != 0 && given != 4)) rv = CKR_ARGUMENTS_BAD;
  } else {
    LogAdd(&log, ",\"args\":null");
  }
  /* The value has to fit buf, so at most 7 characters count as set. */
  if (rv == CKR_OK && GetEnv("FAKE_P11_FAIL_INIT", buf, sizeof buf)) rv = CKR_DEVICE_ERROR;
  /* A nested start only raises the count. The script is not read again, and sessions, logins and
     objects stay as they are. */
  if (rv == CKR_OK && initCount > 0) {
    if (nestedInit)
      ++initCount;
    else
      rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
  } else if (rv == CKR_OK) {
    ResetState();
    if (!LoadScript()) {
      LogAdd(&log, ",\"error\":\"%s\"", scriptError);
      /* A script that failed half-way has already made slots and objects. Clearing them, with
         initCount still 0, lets the next C_Initialize start afresh. */
      ResetState();
      rv = CKR_GENERAL_ERROR;
    } else if (failInit != CKR_OK) {
      rv = failInit;
      ResetState();
    } else {
      initCount = 1;
      /* The delay of the first event counts from here, after the script and its files have been
         read. */
      eventBase = NowMs();
    }
  }
  LogNum(&log, "count", (unsigned long long)initCount);
  return Leave(&log, rv);
}

static CK_RV Fake_C_Finalize(CK_VOID_PTR reserved) {
  Log log;
  CK_RV rv = CKR_OK;
  LogStart(&log, "C_Finalize");
  Lock();
  if (reserved)
    rv = CKR_ARGUMENTS_BAD;
  else if (initCount == 0)
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  else if (--initCount == 0) {
    /* Tells calls that sleep without the lock, C_Login at a PIN pad and C_WaitForSlotEvent, that
       the run they belong to is over. */
    ++generation;
    ResetState();
  }
  LogNum(&log, "count", (unsigned long long)initCount);
  return Leave(&log, rv);
}

/* Text fields in PKCS#11 are filled up with blanks and have no terminator: "Fake" in a field of 32
   gives 4 letters and 28 blanks. Longer text is cut at size. */
static void Pad(CK_UTF8CHAR* out, size_t size, const char* text) {
  size_t n = strlen(text);
  memset(out, ' ', size);
  memcpy(out, text, n < size ? n : size);
}

static CK_RV Fake_C_GetInfo(CK_INFO_PTR info) {
  Log log;
  LogStart(&log, "C_GetInfo");
  REQUIRE_INIT(&log);
  if (!info) return LogEnd(&log, CKR_ARGUMENTS_BAD);
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 11;
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "Fake recording module");
  info->libraryVersion.major = 1;
  return LogEnd(&log, CKR_OK);
}

static CK_RV Fake_C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Log log;
  CK_ULONG n = 0;
  int i;
  CK_RV rv = CKR_OK;
  LogStart(&log, "C_GetSlotList");
  LogNum(&log, "present", present);
  Lock();
  if (initCount == 0) {
    Unlock();
    return LogEnd(&log, CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  PumpEvents();
  /* Counting and filling happen under the same hold of the lock, so no event can change the number
     in between. A NULL list asks for the number only. */
  for (i = 0; i < slotCount; ++i)
    if (!present || slots[i].present) ++n;
  if (!count)
    rv = CKR_ARGUMENTS_BAD;
  else if (list && *count < n)
    rv = CKR_BUFFER_TOO_SMALL;
  else if (list) {
    CK_ULONG k = 0;
    for (i = 0; i < slotCount; ++i)
      if (!present || slots[i].present) list[k++] = slots[i].id;
  }
  /* Set even when the room was too small, so that the caller learns how much to provide. */
  if (count) *count = n;
  LogNum(&log, "count", n);
  return Leave(&log, rv);
}

/* Looks up the slot under the lock; NULL with *rv set when it is not there. */
static Slot* LockedSlot(CK_SLOT_ID id, int needToken, CK_RV* rv) {
  Slot* s;
  if (initCount == 0) {
    *rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    return NULL;
  }
  /* Events come before the lookup, so a token whose removal is due is already reported as not
     present. */
  PumpEvents();
  s = SlotById(id);
  if (!s)
    *rv = CKR_SLOT_ID_INVALID;
  else if (needToken && !s->present)
    *rv = CKR_TOKEN_NOT_PRESENT;
  else
    *rv = CKR_OK;
  return *rv == CKR_OK ? s : NULL;
}

static CK_RV Fake_C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  Log log;
  CK_RV rv;
  Slot* s = EnterSlot(&log, "C_GetSlotInfo", id, 0, &rv);
  if (s && !info) rv = CKR_ARGUMENTS_BAD;
  if (s && info) {
    memset(info, 0, sizeof *info);
    Pad(info->slotDescription, sizeof info->slotDescription, s->description);
    Pad(info->manufacturerID, sizeof info->manufacturerID, s->manufacturer);
    info->flags = (s->present ? CKF_TOKEN_PRESENT : 0) | (s->software ? 0 : CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Log log;
  CK_RV rv;
  Slot* s = EnterSlot(&log, "C_GetTokenInfo", id, 1, &rv);
  if (s && !info) rv = CKR_ARGUMENTS_BAD;
  if (s && info) {
    int index = (int)(s - slots);
    memset(info, 0, sizeof *info);
    Pad(info->label, sizeof info->label, s->label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, s->tokenManufacturer);
    Pad(info->model, sizeof info->model, s->model);
    Pad(info->serialNumber, sizeof info->serialNumber, s->serial);
    info->flags = s->tokenFlags;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = (CK_ULONG)SessionCount(index, 0);
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = (CK_ULONG)SessionCount(index, 1);
    info->ulMaxPinLen = s->maxPin;
    info->ulMinPinLen = s->minPin;
    /* The module keeps no account of memory and gives the value that PKCS#11 reserves for unknown
       amounts. */
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion.major = 1;
    /* Left blank, as none of the token flags announces a clock. */
    memset(info->utcTime, ' ', sizeof info->utcTime);
  }
  return Leave(&log, rv);
}

/* Has to agree with the cases in C_GetMechanismInfo and with what the Init functions,
   C_GenerateKeyPair and C_UnwrapKey accept. */
static const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_MD5_RSA_PKCS,
                                               CKM_SHA1_RSA_PKCS,         CKM_MD5,      CKM_SHA_1};

static CK_RV Fake_C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  Log log;
  CK_RV rv;
  const CK_ULONG n = sizeof mechanisms / sizeof mechanisms[0];
  Slot* s = EnterSlot(&log, "C_GetMechanismList", id, 1, &rv);
  if (s) {
    if (!count)
      rv = CKR_ARGUMENTS_BAD;
    else if (list && *count < n)
      rv = CKR_BUFFER_TOO_SMALL;
    else if (list)
      memcpy(list, mechanisms, sizeof mechanisms);
    if (count) *count = n;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  Log log;
  CK_RV rv;
  Slot* s = EnterSlot(&log, "C_GetMechanismInfo", id, 1, &rv);
  LogNum(&log, "mechanism", type);
  if (s) {
    if (!info) {
      rv = CKR_ARGUMENTS_BAD;
    } else {
      memset(info, 0, sizeof *info);
      /* The same range that C_GenerateKeyPair enforces. Digests have no keys, so their case sets
         it to 0 and replaces the flags instead of adding to them. */
      info->ulMinKeySize = 512;
      info->ulMaxKeySize = 4096;
      info->flags = CKF_HW;
      switch (type) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
          info->flags |= CKF_GENERATE_KEY_PAIR;
          break;
        case CKM_RSA_PKCS:
          info->flags |= CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
          break;
        case CKM_MD5_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS:
          info->flags |= CKF_SIGN | CKF_VERIFY;
          break;
        case CKM_MD5:
        case CKM_SHA_1:
          info->ulMinKeySize = info->ulMaxKeySize = 0;
          info->flags = CKF_DIGEST;
          break;
        default:
          rv = CKR_MECHANISM_INVALID;
      }
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                                CK_SESSION_HANDLE_PTR out) {
  Log log;
  CK_RV rv;
  /* app and notify are accepted but not used; the module makes no callbacks. */
  Slot* s = EnterSlot(&log, "C_OpenSession", id, 1, &rv);
  LogNum(&log, "flags", flags);
  if (s) {
    Session* session;
    if (!out)
      rv = CKR_ARGUMENTS_BAD;
    else if (!(flags & CKF_SERIAL_SESSION))
      rv = CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    else if (!(flags & CKF_RW_SESSION) && s->loggedIn == CKU_SO)
      rv = CKR_SESSION_READ_WRITE_SO_EXISTS;
    else if ((session = (Session*)calloc(1, sizeof *session)) == NULL)
      rv = CKR_HOST_MEMORY;
    else {
      /* The zeroed record means that no search, digest or RSA operation is active. The login is
         not touched: a new session shares the one the slot has at the moment. */
      session->handle = nextSession++;
      session->slot = (int)(s - slots);
      session->flags = flags;
      session->next = sessions;
      sessions = session;
      *out = session->handle;
      LogNum(&log, "session", session->handle);
    }
  }
  return Leave(&log, rv);
}

/* Looks up the session under the lock. */
static Session* LockedSession(CK_SESSION_HANDLE h, CK_RV* rv) {
  Session* s;
  if (initCount == 0) {
    *rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    return NULL;
  }
  PumpEvents();
  s = SessionByHandle(h);
  *rv = s ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  return s;
}

static CK_RV Fake_C_CloseSession(CK_SESSION_HANDLE h) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_CloseSession", h, &rv);
  if (s) CloseSessionNow(s);
  return Leave(&log, rv);
}

static CK_RV Fake_C_CloseAllSessions(CK_SLOT_ID id) {
  Log log;
  CK_RV rv;
  /* The token need not be present; on an empty slot the call succeeds and has nothing to close. */
  Slot* s = EnterSlot(&log, "C_CloseAllSessions", id, 0, &rv);
  if (s) CloseSlotSessions((int)(s - slots));
  return Leave(&log, rv);
}

static CK_RV Fake_C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_GetSessionInfo", h, &rv);
  if (s && !info) rv = CKR_ARGUMENTS_BAD;
  if (s && info) {
    int rw = (s->flags & CKF_RW_SESSION) != 0;
    int who = slots[s->slot].loggedIn;
    info->slotID = slots[s->slot].id;
    info->flags = s->flags;
    info->ulDeviceError = 0;
    if (who == CKU_SO)
      info->state = CKS_RW_SO_FUNCTIONS;
    else if (who == CKU_USER)
      info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
      info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    LogNum(&log, "state", info->state);
  }
  return Leave(&log, rv);
}

static int SamePin(const char* expected, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  /* Comparing the lengths first keeps memcmp inside expected and makes a mere beginning, such as
     123 for 1234, wrong. A NULL pin does not match anything. */
  return pin && strlen(expected) == len && memcmp(expected, pin, len) == 0;
}

static CK_RV Fake_C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_Login", h, &rv);
  LogNum(&log, "user", user);
  LogHex(&log, "pin", pin, len);
  if (s) {
    Slot* slot = &slots[s->slot];
    /* The PIN pad comes in only when the token has a protected path and the caller passes NULL. A
       PIN handed to such a token is compared as usual. */
    int pinPad = (slot->tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) && !pin;
    unsigned gen = generation;
    /* The order of these tests decides the answer. The lock flag is looked at before the PIN is
       compared, so a locked user PIN is refused even when it is right. */
    if (user != CKU_USER && user != CKU_SO)
      rv = CKR_USER_TYPE_INVALID;
    else if (slot->loggedIn == (int)user)
      rv = CKR_USER_ALREADY_LOGGED_IN;
    else if (slot->loggedIn >= 0)
      rv = CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    else if (user == CKU_USER && (slot->tokenFlags & CKF_USER_PIN_LOCKED))
      rv = CKR_PIN_LOCKED;
    else if (pinPad) {
      /* The PIN pad: the user takes a while, other calls go on meanwhile. */
      Unlock();
      SleepMs(loginDelay);
      Lock();
      /* s may have been freed during the sleep, so it is only compared and not read until the
         handle leads to it again. The generation covers a restart, after which the same handle
         number may belong to a new session. */
      if (gen != generation || SessionByHandle(h) != s)
        rv = CKR_SESSION_HANDLE_INVALID;
      else
        slot->loggedIn = (int)user;
    } else if (!pin && len) {
      rv = CKR_ARGUMENTS_BAD;
    } else if (SamePin(user == CKU_USER ? slot->pin : slot->soPin, pin, len)) {
      slot->loggedIn = (int)user;
      if (user == CKU_USER) {
        slot->wrongTries = 0;
        slot->tokenFlags &= ~(CK_FLAGS)(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
      }
    } else {
      rv = CKR_PIN_INCORRECT;
      if (user == CKU_USER) {
        /* With pin-tries 3 the first wrong PIN sets the count to 1 and the low flag; the second
           makes 2 + 1 equal 3 and adds the final-try flag; the third reaches 3, locks the PIN and
           answers CKR_PIN_LOCKED. Officer PINs are not counted. */
        ++slot->wrongTries;
        slot->tokenFlags |= CKF_USER_PIN_COUNT_LOW;
        if (slot->pinTries > 0 && slot->wrongTries + 1 == slot->pinTries)
          slot->tokenFlags |= CKF_USER_PIN_FINAL_TRY;
        if (slot->pinTries > 0 && slot->wrongTries >= slot->pinTries) {
          slot->tokenFlags |= CKF_USER_PIN_LOCKED;
          rv = CKR_PIN_LOCKED;
        }
      }
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_Logout(CK_SESSION_HANDLE h) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_Logout", h, &rv);
  if (s) {
    /* The login is the slot's, so this logs out all its sessions. Private objects are hidden from
       then on, and an RSA operation already begun with a private one answers
       CKR_KEY_HANDLE_INVALID. */
    if (slots[s->slot].loggedIn < 0)
      rv = CKR_USER_NOT_LOGGED_IN;
    else
      slots[s->slot].loggedIn = -1;
  }
  return Leave(&log, rv);
}

static int PinLengthOk(const Slot* slot, CK_ULONG len) { return len >= slot->minPin && len <= slot->maxPin; }

/* Stores a new PIN of an allowed length into out (the user's or the officer's); for the
 * user's PIN the wrong tries are forgotten and the PIN is unlocked. */
static CK_RV StorePin(Slot* slot, char* out, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  /* The token's own limits come first, then the size of the field. The second test matters when a
     script sets pin-len above 64. */
  if (!PinLengthOk(slot, len) || len >= sizeof slot->pin) return CKR_PIN_LEN_RANGE;
  memcpy(out, pin, len);
  out[len] = '\0';
  /* The address tells which PIN is meant; only the user's has a counter and lock flags.
     CKF_USER_PIN_TO_BE_CHANGED is left to C_SetPIN, so a PIN set by the officer or with the PUK
     still has to be changed if the flag was on. */
  if (out == slot->pin) {
    slot->wrongTries = 0;
    slot->tokenFlags &= ~(CK_FLAGS)(CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  }
  return CKR_OK;
}

static CK_RV Fake_C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                           CK_ULONG newLen) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_SetPIN", h, &rv);
  LogHex(&log, "old", oldPin, oldLen);
  LogHex(&log, "new", newPin, newLen);
  if (s) {
    Slot* slot = &slots[s->slot];
    /* The login decides which PIN changes: the officer's while the officer is logged in, otherwise
       the user's, even without any login. The old PIN is the proof. */
    int so = slot->loggedIn == CKU_SO;
    char* current = so ? slot->soPin : slot->pin;
    if (!(s->flags & CKF_RW_SESSION))
      rv = CKR_SESSION_READ_ONLY;
    else if (!oldPin || !newPin)
      rv = CKR_ARGUMENTS_BAD;
    else if (!so && (slot->tokenFlags & CKF_USER_PIN_LOCKED))
      rv = CKR_PIN_LOCKED;
    else if (!SamePin(current, oldPin, oldLen))
      rv = CKR_PIN_INCORRECT;
    else if ((rv = StorePin(slot, current, newPin, newLen)) == CKR_OK && !so)
      slot->tokenFlags &= ~(CK_FLAGS)CKF_USER_PIN_TO_BE_CHANGED;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_InitPIN", h, &rv);
  LogHex(&log, "pin", pin, len);
  if (s) {
    Slot* slot = &slots[s->slot];
    /* The officer login stands in for the old PIN here. StorePin also unlocks the user PIN. */
    if (slot->loggedIn != CKU_SO)
      rv = CKR_USER_NOT_LOGGED_IN;
    else if (!pin)
      rv = CKR_ARGUMENTS_BAD;
    else if ((rv = StorePin(slot, slot->pin, pin, len)) == CKR_OK)
      slot->tokenFlags |= CKF_USER_PIN_INITIALIZED;
  }
  return Leave(&log, rv);
}

#ifndef FAKE_P11_NO_UNBLOCK
/* The extra export: sets a new user PIN when the PUK is right, and unlocks the PIN. */
static CK_RV FakeUnblockPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen, CK_UTF8CHAR_PTR puk,
                            CK_ULONG pukLen) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_UnblockPIN", h, &rv);
  LogHex(&log, "pin", newPin, newLen);
  LogHex(&log, "puk", puk, pukLen);
  if (s) {
    Slot* slot = &slots[s->slot];
    /* No login is asked for, since the PUK is the proof, and a read-only session will do. */
    if (!newPin || !puk)
      rv = CKR_ARGUMENTS_BAD;
    else if (!SamePin(slot->puk, puk, pukLen))
      rv = CKR_PIN_INCORRECT;
    else
      rv = StorePin(slot, slot->pin, newPin, newLen);
  }
  return Leave(&log, rv);
}

#endif

/* True when the session can see the object. */
static int Visible(const Session* s, const Object* o) {
  if (o->slot != s->slot) return 0;
  /* An object of a session can be seen by the slot's other sessions too, for as long as the owning
     session is open. */
  if (o->session != 0 && !SessionByHandle(o->session)) return 0;
  /* Only a user login shows private objects; an officer login does not. */
  if (AttrTrue(o, CKA_PRIVATE) && slots[s->slot].loggedIn != CKU_USER) return 0;
  return 1;
}

static Object* VisibleObject(const Session* s, CK_OBJECT_HANDLE h) {
  Object* o;
  /* A hidden object gives NULL just like an unknown handle, so the answer does not tell the two
     apart. */
  for (o = objects; o; o = o->next)
    if (o->handle == h) return Visible(s, o) ? o : NULL;
  return NULL;
}

/* Checks a new object's template against the session: CKR_OK or why not. */
static CK_RV CheckNewObject(const Session* s, const Object* o) {
  const Slot* slot = &slots[s->slot];
  /* A token object changes the token, so both the token and the session have to allow writing.
     Session objects skip these two tests. */
  if (AttrTrue(o, CKA_TOKEN)) {
    if (slot->tokenFlags & CKF_WRITE_PROTECTED) return CKR_TOKEN_WRITE_PROTECTED;
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  }
  if (AttrTrue(o, CKA_PRIVATE) && slot->loggedIn != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

static int CopyTemplate(Object* o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  CK_ULONG i;
  for (i = 0; i < n; ++i) {
    /* NULL with a length is refused, while NULL with length 0 makes an empty value. Entries before
       a refused one are already set, and a later entry of the same type replaces an earlier one. */
    if (!t[i].pValue && t[i].ulValueLen) return 0;
    if (!SetAttr(o, t[i].type, t[i].pValue, t[i].ulValueLen, 0)) return 0;
  }
  return 1;
}

static void LogTemplate(Log* log, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  CK_ULONG i;
  LogAdd(log, ",\"template\":[");
  for (i = 0; t && i < n; ++i) {
    LogAdd(log, "%s{\"type\":%lu", i ? "," : "", (unsigned long)t[i].type);
    LogHex(log, "value", (const CK_BYTE*)t[i].pValue, t[i].pValue ? t[i].ulValueLen : 0);
    LogAdd(log, "}");
  }
  LogAdd(log, "]");
}

/* A certificate created with its value but without the names gets them from the
 * value, as a token that parses what it stores does. */
static void DeriveCertificateNames(Object* o) {
  const Attr* cls = FindAttr(o, CKA_CLASS);
  const Attr* value = FindAttr(o, CKA_VALUE);
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  const CK_BYTE* field[3];
  size_t fieldLen[3];
  static const CK_ATTRIBUTE_TYPE types[3] = {CKA_SERIAL_NUMBER, CKA_ISSUER, CKA_SUBJECT};
  int i;
  /* The class is stored as bytes, so its length is checked before it is compared with the
     constant. */
  if (!cls || cls->len != sizeof cert || memcmp(cls->value, &cert, sizeof cert) != 0 || !value) return;
  if (!ParseCertificate(value->value, value->len, field, fieldLen)) return;
  /* field points into the bytes of CKA_VALUE, which stay in place while SetAttr enlarges the
     attribute array. The pointers cls and value may be stale after the first added attribute and
     must not be used again. Names given by the caller are kept. */
  for (i = 0; i < 3; ++i)
    if (!FindAttr(o, types[i])) SetAttr(o, types[i], field[i], (CK_ULONG)fieldLen[i], 0);
}

static CK_RV Fake_C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_CreateObject", h, &rv);
  LogTemplate(&log, t, n);
  if (s) {
    /* The template is collected in an object outside the list, so a refused one leaves nothing
       behind that a search could find. */
    Object tmp;
    memset(&tmp, 0, sizeof tmp);
    if (!out || (!t && n))
      rv = CKR_ARGUMENTS_BAD;
    else if (!CopyTemplate(&tmp, t, n))
      rv = CKR_HOST_MEMORY;
    else if (!FindAttr(&tmp, CKA_CLASS))
      rv = CKR_TEMPLATE_INCOMPLETE;
    else if ((rv = CheckNewObject(s, &tmp)) == CKR_OK) {
      Object* o = NewObject(s->slot, 0);
      if (!o)
        rv = CKR_HOST_MEMORY;
      else {
        /* The attributes change owner. tmp is emptied afterwards, or the clean-up below would free
           the values of the new object. */
        o->attrs = tmp.attrs;
        o->count = tmp.count;
        tmp.attrs = NULL;
        tmp.count = 0;
        DeriveCertificateNames(o);
        /* Without CKA_TOKEN true the object belongs to this session and goes away when the session
           closes. */
        if (!AttrTrue(o, CKA_TOKEN)) o->session = s->handle;
        *out = o->handle;
        LogNum(&log, "object", o->handle);
      }
    }
    if (tmp.attrs) {
      CK_ULONG i;
      for (i = 0; i < tmp.count; ++i) free(tmp.attrs[i].value);
      free(tmp.attrs);
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_DestroyObject", h, &rv);
  LogNum(&log, "object", obj);
  if (s) {
    /* A read-only session may destroy session objects, but a token object needs a read/write
       session. */
    Object* o = VisibleObject(s, obj);
    if (!o)
      rv = CKR_OBJECT_HANDLE_INVALID;
    else if (o->session == 0 && !(s->flags & CKF_RW_SESSION))
      rv = CKR_SESSION_READ_ONLY;
    else
      RemoveObject(o);
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_GetAttributeValue", h, &rv);
  LogNum(&log, "object", obj);
  LogNum(&log, "count", n);
  if (s) {
    Object* o = VisibleObject(s, obj);
    CK_ULONG i;
    if (!o)
      rv = CKR_OBJECT_HANDLE_INVALID;
    else if (!t && n)
      rv = CKR_ARGUMENTS_BAD;
    else
      for (i = 0; i < n; ++i) {
        /* The loop goes on after a problem, so that each entry gets either its length or
           CK_UNAVAILABLE_INFORMATION. An unknown type wins over the other errors: a sensitive
           attribute followed by an unknown one answers CKR_ATTRIBUTE_TYPE_INVALID. */
        const Attr* a = FindAttr(o, t[i].type);
        if (!a) {
          t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (a->sensitive) {
          t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
          if (rv == CKR_OK) rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (!t[i].pValue) {
          t[i].ulValueLen = a->len;
        } else if (t[i].ulValueLen < a->len) {
          t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
          if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
        } else {
          if (a->len) memcpy(t[i].pValue, a->value, a->len);
          t[i].ulValueLen = a->len;
        }
      }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_SetAttributeValue", h, &rv);
  LogNum(&log, "object", obj);
  LogTemplate(&log, t, n);
  if (s) {
    Object* o = VisibleObject(s, obj);
    if (!o)
      rv = CKR_OBJECT_HANDLE_INVALID;
    else if (!t && n)
      rv = CKR_ARGUMENTS_BAD;
    else if (o->session == 0 && !(s->flags & CKF_RW_SESSION))
      rv = CKR_SESSION_READ_ONLY;
    else if (!CopyTemplate(o, t, n))
      rv = CKR_HOST_MEMORY;
  }
  return Leave(&log, rv);
}

static int Matches(const Object* o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  CK_ULONG i;
  for (i = 0; i < n; ++i) {
    const Attr* a = FindAttr(o, t[i].type);
    /* Each entry has to be there with equal length and bytes, and an empty template matches any
       object. A sensitive attribute does not match even when equal, so a search gives no hint of
       its value. */
    if (!a || a->sensitive || a->len != t[i].ulValueLen) return 0;
    if (a->len && memcmp(a->value, t[i].pValue, a->len) != 0) return 0;
  }
  return 1;
}

static CK_RV Fake_C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_FindObjectsInit", h, &rv);
  LogTemplate(&log, t, n);
  if (s) {
    Object* o;
    CK_ULONG count = 0;
    if (s->finding)
      rv = CKR_OPERATION_ACTIVE;
    else if (!t && n)
      rv = CKR_ARGUMENTS_BAD;
    else {
      /* The number of all objects is the most a search can find, so one allocation is enough. The
         1 added to it avoids a request for 0 bytes. */
      for (o = objects; o; o = o->next) ++count;
      free(s->found);
      s->found = (CK_OBJECT_HANDLE*)malloc((count + 1) * sizeof *s->found);
      s->foundCount = s->foundPos = 0;
      if (!s->found)
        rv = CKR_HOST_MEMORY;
      else {
        /* The result is fixed here. Objects made later are not found by this search, and a handle
           stays in the result even if its object is destroyed meanwhile. */
        for (o = objects; o; o = o->next)
          if (Visible(s, o) && Matches(o, t, n)) s->found[s->foundCount++] = o->handle;
        s->finding = 1;
      }
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_FindObjects", h, &rv);
  if (s) {
    if (!s->finding)
      rv = CKR_OPERATION_NOT_INITIALIZED;
    else if (!out || !count)
      rv = CKR_ARGUMENTS_BAD;
    else {
      /* Hands out the next part of the result: with 3 found and max 2 the calls give 2, then 1,
         then 0. Reaching the end does not end the search; only C_FindObjectsFinal does. */
      CK_ULONG k = 0;
      while (k < max && s->foundPos < s->foundCount) out[k++] = s->found[s->foundPos++];
      *count = k;
      LogNum(&log, "found", k);
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_FindObjectsFinal", h, &rv);
  if (s) {
    if (!s->finding) rv = CKR_OPERATION_NOT_INITIALIZED;
    /* found itself is kept until the next search or the end of the session frees it. */
    s->finding = 0;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_DigestInit", h, &rv);
  if (m) LogNum(&log, "mechanism", m->mechanism);
  if (s) {
    if (!m)
      rv = CKR_ARGUMENTS_BAD;
    else if (s->digest)
      rv = CKR_OPERATION_ACTIVE;
    else if (m->mechanism != CKM_SHA_1 && m->mechanism != CKM_MD5)
      rv = CKR_MECHANISM_INVALID;
    else if ((s->digest = FakeDigestNew(m->mechanism == CKM_SHA_1)) == NULL)
      rv = CKR_HOST_MEMORY;
  }
  return Leave(&log, rv);
}

/* Writes the digest out when there is room (a NULL out asks for the length only). */
static CK_RV FinishDigest(Session* s, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_ULONG need = (CK_ULONG)FakeDigestLength(s->digest);
  if (!outLen) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *outLen = need;
    return CKR_OK;
  }
  /* Too little room reports the needed length and leaves the digest running, so the caller can try
     again. */
  if (*outLen < need) {
    *outLen = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  *outLen = (CK_ULONG)FakeDigestFinal(s->digest, out);
  /* Marks the operation as ended, so that C_DigestInit can start a new one. */
  s->digest = NULL;
  return CKR_OK;
}

static CK_RV Fake_C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLen) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_Digest", h, &rv);
  LogNum(&log, "len", len);
  if (s) {
    if (!s->digest)
      rv = CKR_OPERATION_NOT_INITIALIZED;
    else if (!data && len)
      rv = CKR_ARGUMENTS_BAD;
    else if (out && outLen && *outLen >= FakeDigestLength(s->digest)) {
      /* The data goes in only when the result can be written in this same call. A caller that
         first asks for the length passes the data twice, and feeding it both times would change
         the hash. */
      FakeDigestUpdate(s->digest, data, len);
      rv = FinishDigest(s, out, outLen);
    } else
      rv = FinishDigest(s, out, outLen);
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_DigestUpdate", h, &rv);
  LogNum(&log, "len", len);
  if (s) {
    if (!s->digest)
      rv = CKR_OPERATION_NOT_INITIALIZED;
    else if (!data && len)
      rv = CKR_ARGUMENTS_BAD;
    else
      FakeDigestUpdate(s->digest, data, len);
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_DigestFinal", h, &rv);
  if (s) rv = s->digest ? FinishDigest(s, out, outLen) : CKR_OPERATION_NOT_INITIALIZED;
  return Leave(&log, rv);
}

/* ---- RSA ------------------------------------------------------------------------------- */

static void AttrBytes(const Object* o, CK_ATTRIBUTE_TYPE type, FakeBytes* out) {
  /* out borrows the object's memory without a copy, so it is good only while the lock is held and
     the attribute is not changed. A missing attribute gives NULL and 0. */
  const Attr* a = FindAttr(o, type);
  out->data = a ? a->value : NULL;
  out->len = a ? a->len : 0;
}

/* Works for both halves of a pair; for a public key the six private parts come out as NULL with
   length 0. */
static void KeyParts(const Object* o, FakeRsaParts* k) {
  AttrBytes(o, CKA_MODULUS, &k->n);
  AttrBytes(o, CKA_PUBLIC_EXPONENT, &k->e);
  AttrBytes(o, CKA_PRIVATE_EXPONENT, &k->d);
  AttrBytes(o, CKA_PRIME_1, &k->p);
  AttrBytes(o, CKA_PRIME_2, &k->q);
  AttrBytes(o, CKA_EXPONENT_1, &k->dp);
  AttrBytes(o, CKA_EXPONENT_2, &k->dq);
  AttrBytes(o, CKA_COEFFICIENT, &k->qinv);
}

/* The modulus length in bytes without leading zeros. */
static CK_ULONG ModulusSize(const Object* o) {
  /* C_CreateObject may store a modulus with a 0 byte in front: 129 bytes that start with 00 give
     128, the size of the blocks and signatures. */
  const Attr* a = FindAttr(o, CKA_MODULUS);
  CK_ULONG n = a ? a->len : 0, i = 0;
  while (i < n && a->value[i] == 0) ++i;
  return n - i;
}

/* Starts an RSA operation: checks the mechanism, the key's class and usage, and login. */
static CK_RV RsaInit(const char* fn, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, int op) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, fn, h, &rv);
  if (m) LogNum(&log, "mechanism", m->mechanism);
  LogNum(&log, "key", key);
  if (s) {
    /* Indexed by the Op values; the three zeros stand for OpNone, OpFind and OpDigest, with which
       this function is not called. */
    static const CK_ATTRIBUTE_TYPE usage[] = {0, 0, 0, CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT};
    CK_MECHANISM_TYPE* active = op == OpSign     ? &s->signMech
                                : op == OpVerify  ? &s->verifyMech
                                : op == OpEncrypt ? &s->encryptMech
                                                  : &s->decryptMech;
    CK_OBJECT_HANDLE* activeKey = op == OpSign     ? &s->signKey
                                  : op == OpVerify  ? &s->verifyKey
                                  : op == OpEncrypt ? &s->encryptKey
                                                    : &s->decryptKey;
    int privateOp = op == OpSign || op == OpDecrypt;
    int hashing = m && (m->mechanism == CKM_SHA1_RSA_PKCS || m->mechanism == CKM_MD5_RSA_PKCS);
    /* A key marked CKA_PRIVATE is not visible without a user login and so ends as an invalid
       handle. The login test at the end is thus for private keys that carry CKA_PRIVATE false on a
       token that requires a login. */
    Object* o = VisibleObject(s, key);
    const Attr* cls = o ? FindAttr(o, CKA_CLASS) : NULL;
    CK_OBJECT_CLASS want = privateOp ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
    if (!m)
      rv = CKR_ARGUMENTS_BAD;
    else if (*active)
      rv = CKR_OPERATION_ACTIVE;
    else if (m->mechanism != CKM_RSA_PKCS && !(hashing && (op == OpSign || op == OpVerify)))
      rv = CKR_MECHANISM_INVALID;
    else if (m->pParameter || m->ulParameterLen)
      rv = CKR_MECHANISM_PARAM_INVALID;
    else if (!o)
      rv = CKR_KEY_HANDLE_INVALID;
    else if (!cls || cls->len != sizeof want || memcmp(cls->value, &want, sizeof want) != 0 ||
             ModulusSize(o) < 16)
      rv = CKR_KEY_TYPE_INCONSISTENT;
    else if (!AttrTrue(o, usage[op]))
      rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    else if (privateOp && (slots[s->slot].tokenFlags & CKF_LOGIN_REQUIRED) && slots[s->slot].loggedIn != CKU_USER)
      rv = CKR_USER_NOT_LOGGED_IN;
    else {
      *active = m->mechanism;
      *activeKey = key;
    }
  }
  return Leave(&log, rv);
}

/* The hash is written straight behind these 15 bytes, which makes 15 + 20 = 35; for MD5 it is 18 +
   16 = 34. Both fit the 64 bytes that SignInput is given. */
static const CK_BYTE sha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
static const CK_BYTE md5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

/* The bytes that are padded: the data, or the DigestInfo of its hash (room for 64). */
static CK_ULONG SignInput(CK_MECHANISM_TYPE m, const CK_BYTE* data, CK_ULONG len, CK_BYTE* out) {
  void* d;
  const CK_BYTE* prefix;
  CK_ULONG prefixLen;
  /* Nothing is copied in this case: out stays unused and the caller goes on with its own data. */
  if (m == CKM_RSA_PKCS) return len;
  prefix = m == CKM_SHA1_RSA_PKCS ? sha1Prefix : md5Prefix;
  prefixLen = m == CKM_SHA1_RSA_PKCS ? sizeof sha1Prefix : sizeof md5Prefix;
  memcpy(out, prefix, prefixLen);
  d = FakeDigestNew(m == CKM_SHA1_RSA_PKCS);
  if (!d) return 0;
  FakeDigestUpdate(d, data, len);
  return prefixLen + (CK_ULONG)FakeDigestFinal(d, out + prefixLen);
}

static CK_RV Fake_C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  return RsaInit("C_SignInit", h, m, key, OpSign);
}
static CK_RV Fake_C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  return RsaInit("C_VerifyInit", h, m, key, OpVerify);
}
static CK_RV Fake_C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  return RsaInit("C_EncryptInit", h, m, key, OpEncrypt);
}
static CK_RV Fake_C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  return RsaInit("C_DecryptInit", h, m, key, OpDecrypt);
}

/* Runs one single-part RSA operation on input.  Output goes to out as PKCS#11 asks: a
 * NULL out gives the length, too little room CKR_BUFFER_TOO_SMALL, and both keep the
 * operation; anything else ends it. */
static CK_RV RsaRun(const char* fn, CK_SESSION_HANDLE h, int op, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen, const CK_BYTE* sig, CK_ULONG sigLen) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, fn, h, &rv);
  LogNum(&log, "len", inLen);
  LogHex(&log, "data", in, inLen);
  if (s) {
    CK_MECHANISM_TYPE* active = op == OpSign     ? &s->signMech
                                : op == OpVerify  ? &s->verifyMech
                                : op == OpEncrypt ? &s->encryptMech
                                                  : &s->decryptMech;
    CK_OBJECT_HANDLE key = op == OpSign     ? s->signKey
                           : op == OpVerify  ? s->verifyKey
                           : op == OpEncrypt ? s->encryptKey
                                             : s->decryptKey;
    /* The key is looked up again, because since the Init call it may have been destroyed or hidden
       by a logout. */
    Object* o = *active ? VisibleObject(s, key) : NULL;
    CK_ULONG k = o ? ModulusSize(o) : 0;
    CK_BYTE* block = (CK_BYTE*)malloc(k + 64);
    CK_BYTE* result = (CK_BYTE*)malloc(k + 64);
    CK_BYTE digestInfo[64];
    const CK_BYTE* msg = in;
    CK_ULONG len = inLen;
    FakeRsaParts parts;
    int keep = 0, got;
    memset(&parts, 0, sizeof parts);
    if (o) KeyParts(o, &parts);
    if (o && (op == OpSign || op == OpVerify) && *active != CKM_RSA_PKCS && in) {
      /* From here on msg and len stand for the bytes inside the padding: the caller's data for
         CKM_RSA_PKCS, the prefixed hash for the hashing mechanisms. */
      len = SignInput(*active, in, inLen, digestInfo);
      msg = digestInfo;
    }
    if (!*active)
      rv = CKR_OPERATION_NOT_INITIALIZED;
    else if (!o)
      rv = CKR_KEY_HANDLE_INVALID;
    else if (!block || !result)
      rv = CKR_HOST_MEMORY;
    else if ((!in && inLen) || (op != OpVerify && !outLen) || (op == OpVerify && !sig))
      rv = CKR_ARGUMENTS_BAD;
    else if (op == OpDecrypt) {
      /* The copy is limited to k because the length is checked only in the next step. */
      memcpy(block, in, inLen <= k ? inLen : k);
      if (inLen != k)
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
      else if (FakeRsaCrypt(&parts, 1, block, (int)k) < 0 || (got = FakeRsaUnpad(result, 1, block, (int)k)) < 0)
        rv = CKR_ENCRYPTED_DATA_INVALID;
      else if (!out || *outLen < (CK_ULONG)got) {
        /* How long the plain text is shows only after the padding is removed, so even a question
           for the length runs the whole decryption, and the following call runs it again. */
        rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *outLen = (CK_ULONG)got;
        keep = 1;
      } else {
        memcpy(out, result, (size_t)got);
        *outLen = (CK_ULONG)got;
      }
    } else if (len + 11 > k) {
      /* The padding takes at least 11 bytes. With a 1024-bit key k is 128, so up to 117 bytes of
         data pass, and the 35 bytes of a prefixed SHA-1 hash need a k of at least 46. */
      rv = CKR_DATA_LEN_RANGE;
    } else if (op == OpVerify) {
      /* Verifying opens the signature with the public key and compares what was inside the padding
         with msg, in length and bytes. */
      memcpy(block, sig, sigLen <= k ? sigLen : k);
      if (sigLen != k)
        rv = CKR_SIGNATURE_LEN_RANGE;
      else if (FakeRsaCrypt(&parts, 0, block, (int)k) < 0 || (got = FakeRsaUnpad(result, 0, block, (int)k)) < 0 ||
               (CK_ULONG)got != len || memcmp(result, msg, len) != 0)
        rv = CKR_SIGNATURE_INVALID;
    } else if (!out || *outLen < k) {
      /* A signature or encrypted block is as long as the modulus, so this answer needs no RSA. */
      rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
      *outLen = k;
      keep = 1;
    } else if (FakeRsaPad(block, op == OpEncrypt, (int)k, msg, (int)len) < 0 ||
               FakeRsaCrypt(&parts, op == OpSign, block, (int)k) < 0) {
      rv = CKR_FUNCTION_FAILED;
    } else {
      memcpy(out, block, k);
      *outLen = k;
    }
    /* Both buffers may hold plain text, so they are cleared before they are freed. */
    if (block) memset(block, 0, k + 64);
    if (result) memset(result, 0, k + 64);
    free(block);
    free(result);
    /* Any outcome that did not set keep ends the operation, errors included; the caller then needs
       a new Init call. */
    if (!keep) *active = 0;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return RsaRun("C_Sign", h, OpSign, data, len, sig, sigLen, NULL, 0);
}
static CK_RV Fake_C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  return RsaRun("C_Verify", h, OpVerify, data, len, NULL, NULL, sig, sigLen);
}
static CK_RV Fake_C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                            CK_ULONG_PTR outLen) {
  return RsaRun("C_Encrypt", h, OpEncrypt, data, len, out, outLen, NULL, 0);
}
static CK_RV Fake_C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                            CK_ULONG_PTR outLen) {
  return RsaRun("C_Decrypt", h, OpDecrypt, data, len, out, outLen, NULL, 0);
}

static CK_RV Fake_C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pubT, CK_ULONG pubN,
                                    CK_ATTRIBUTE_PTR privT, CK_ULONG privN, CK_OBJECT_HANDLE_PTR pubOut,
                                    CK_OBJECT_HANDLE_PTR privOut) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_GenerateKeyPair", h, &rv);
  if (m) LogNum(&log, "mechanism", m->mechanism);
  if (s) {
    /* Two objects outside the list that hold the templates while they are checked. Their values
       are copied into the real objects later, so they are freed at the end in every case. */
    Object pub, priv;
    CK_ULONG bits = 1024, i;
    unsigned long e = 65537;
    const Attr* a;
    memset(&pub, 0, sizeof pub);
    memset(&priv, 0, sizeof priv);
    if (!m || !pubOut || !privOut || (!pubT && pubN) || (!privT && privN))
      rv = CKR_ARGUMENTS_BAD;
    else if (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
      rv = CKR_MECHANISM_INVALID;
    else if (!CopyTemplate(&pub, pubT, pubN) || !CopyTemplate(&priv, privT, privN))
      rv = CKR_HOST_MEMORY;
    else {
      /* A size of another length than CK_ULONG is ignored and the 1024 bits stay. */
      if ((a = FindAttr(&pub, CKA_MODULUS_BITS)) && a->len == sizeof(CK_ULONG)) memcpy(&bits, a->value, sizeof bits);
      /* The exponent comes as big-endian bytes: 01 00 01 gives 65537. One that is empty or longer
         than four bytes leaves the default. */
      if ((a = FindAttr(&pub, CKA_PUBLIC_EXPONENT)) && a->len > 0 && a->len <= 4)
        for (e = 0, i = 0; i < a->len; ++i) e = (e << 8) | a->value[i];
      /* Set before CheckNewObject, so that making a private key needs a user login unless the
         template says CKA_PRIVATE false. */
      if (!FindAttr(&priv, CKA_PRIVATE)) SetBool(&priv, CKA_PRIVATE, 1);
      if (bits < 512 || bits > 4096)
        rv = CKR_KEY_SIZE_RANGE;
      else if ((rv = CheckNewObject(s, &pub)) == CKR_OK && (rv = CheckNewObject(s, &priv)) == CKR_OK) {
        FakeRsaParts parts;
        LogNum(&log, "bits", bits);
        /* The key is made without the lock: it takes a while. */
        Unlock();
        if (FakeRsaGenerate((int)bits, e, &parts) != 0) rv = CKR_FUNCTION_FAILED;
        Lock();
        /* The session may have been closed while the lock was free. s is only compared here, and
           its slot is read after this test has passed. */
        if (rv == CKR_OK && SessionByHandle(h) != s) rv = CKR_SESSION_HANDLE_INVALID;
        if (rv == CKR_OK) {
          Object* po = NewObject(s->slot, 0);
          Object* ko = NewObject(s->slot, 0);
          if (!po || !ko) {
            rv = CKR_HOST_MEMORY;
          } else {
            PublicKeyFlags(po, parts.n.len, parts.n.data);
            PrivateKeyFlags(ko);
            KeyCommon(po, NULL, NULL, 0, parts.n.data, parts.n.len, parts.e.data, parts.e.len);
            KeyCommon(ko, NULL, NULL, 0, parts.n.data, parts.n.len, parts.e.data, parts.e.len);
            /* KeyCommon has just set CKA_LOCAL to false, as for a key from a file; a key made here
               is local. */
            SetBool(po, CKA_LOCAL, 1);
            SetBool(ko, CKA_LOCAL, 1);
            SetAttr(ko, CKA_PRIVATE_EXPONENT, parts.d.data, (CK_ULONG)parts.d.len, 1);
            SetAttr(ko, CKA_PRIME_1, parts.p.data, (CK_ULONG)parts.p.len, 1);
            SetAttr(ko, CKA_PRIME_2, parts.q.data, (CK_ULONG)parts.q.len, 1);
            SetAttr(ko, CKA_EXPONENT_1, parts.dp.data, (CK_ULONG)parts.dp.len, 1);
            SetAttr(ko, CKA_EXPONENT_2, parts.dq.data, (CK_ULONG)parts.dq.len, 1);
            SetAttr(ko, CKA_COEFFICIENT, parts.qinv.data, (CK_ULONG)parts.qinv.len, 1);
            /* KeyCommon has set CKA_TOKEN to true. Without this, a pair whose templates do not
               mention it would become token objects. */
            SetBool(po, CKA_TOKEN, 0);
            SetBool(ko, CKA_TOKEN, 0);
            /* The templates come last, so that they win over the defaults, for example for the
               label, CKA_ID or usage flags. */
            for (i = 0; i < pub.count; ++i) SetAttr(po, pub.attrs[i].type, pub.attrs[i].value, pub.attrs[i].len, 0);
            for (i = 0; i < priv.count; ++i)
              SetAttr(ko, priv.attrs[i].type, priv.attrs[i].value, priv.attrs[i].len, 0);
            /* Decided after the templates, as only then CKA_TOKEN has its final value. Each half
               is judged by itself, so a session public key can go with a token private key. */
            if (!AttrTrue(po, CKA_TOKEN)) po->session = h;
            if (!AttrTrue(ko, CKA_TOKEN)) ko->session = h;
            *pubOut = po->handle;
            *privOut = ko->handle;
            LogNum(&log, "public", po->handle);
            LogNum(&log, "private", ko->handle);
          }
        }
        {
          FakeBytes* all[8] = {&parts.n, &parts.e, &parts.d, &parts.p, &parts.q, &parts.dp, &parts.dq, &parts.qinv};
          for (i = 0; i < 8; ++i) {
            /* The parts include the private key, and the objects have copies, so these are cleared
               before they are freed. */
            if (all[i]->data) memset(all[i]->data, 0, all[i]->len);
            free(all[i]->data);
          }
        }
      }
    }
    for (i = 0; i < pub.count; ++i) free(pub.attrs[i].value);
    for (i = 0; i < priv.count; ++i) free(priv.attrs[i].value);
    free(pub.attrs);
    free(priv.attrs);
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped,
                              CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_UnwrapKey", h, &rv);
  if (m) LogNum(&log, "mechanism", m->mechanism);
  LogNum(&log, "key", key);
  LogNum(&log, "len", wrappedLen);
  LogTemplate(&log, t, n);
  if (s) {
    Object* o = VisibleObject(s, key);
    const Attr* cls = o ? FindAttr(o, CKA_CLASS) : NULL;
    CK_OBJECT_CLASS want = CKO_PRIVATE_KEY;
    CK_ULONG k = o ? ModulusSize(o) : 0;
    if (!m || !out || (!wrapped && wrappedLen) || (!t && n))
      rv = CKR_ARGUMENTS_BAD;
    else if (m->mechanism != CKM_RSA_PKCS)
      rv = CKR_MECHANISM_INVALID;
    else if (!o)
      rv = CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    else if (!cls || cls->len != sizeof want || memcmp(cls->value, &want, sizeof want) != 0 || k < 16)
      rv = CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    else if (!AttrTrue(o, CKA_UNWRAP))
      rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    else if ((slots[s->slot].tokenFlags & CKF_LOGIN_REQUIRED) && slots[s->slot].loggedIn != CKU_USER)
      rv = CKR_USER_NOT_LOGGED_IN;
    else if (wrappedLen != k)
      rv = CKR_WRAPPED_KEY_LEN_RANGE;
    else {
      CK_BYTE* block = (CK_BYTE*)malloc(k);
      CK_BYTE* value = (CK_BYTE*)malloc(k);
      FakeRsaParts parts;
      /* Stays -1 unless both the RSA step and the removal of the padding work, which then gives
         the length of the key. */
      int got = -1;
      memset(&parts, 0, sizeof parts);
      KeyParts(o, &parts);
      if (block && value) {
        memcpy(block, wrapped, k);
        if (FakeRsaCrypt(&parts, 1, block, (int)k) >= 0) got = FakeRsaUnpad(value, 1, block, (int)k);
      }
      if (!block || !value)
        rv = CKR_HOST_MEMORY;
      else if (got < 0)
        rv = CKR_WRAPPED_KEY_INVALID;
      else {
        /* Starts as a session object with CKA_TOKEN false, which the template may change. The
           value is set after the template, so the unwrapped bytes replace any CKA_VALUE given
           there and the template's CKA_SENSITIVE is already known. */
        Object* nk = NewObject(s->slot, s->handle);
        if (!nk || !SetBool(nk, CKA_TOKEN, 0) || !CopyTemplate(nk, t, n) ||
            !SetAttr(nk, CKA_VALUE, value, (CK_ULONG)got, AttrTrue(nk, CKA_SENSITIVE)) ||
            !SetUlong(nk, CKA_VALUE_LEN, (CK_ULONG)got)) {
          rv = CKR_HOST_MEMORY;
        } else {
          /* The template asked for a token object, so it is detached from the session and outlives
             it. */
          if (AttrTrue(nk, CKA_TOKEN)) nk->session = 0;
          *out = nk->handle;
          LogNum(&log, "object", nk->handle);
        }
      }
      if (block) memset(block, 0, k);
      if (value) memset(value, 0, k);
      free(block);
      free(value);
    }
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  Log log;
  CK_RV rv;
  Session* s = EnterSession(&log, "C_GenerateRandom", h, &rv);
  LogNum(&log, "len", len);
  if (s) {
    if (!out && len)
      rv = CKR_ARGUMENTS_BAD;
    else if (len && FakeRandom(out, len) != 0)
      rv = CKR_FUNCTION_FAILED;
  }
  return Leave(&log, rv);
}

static CK_RV Fake_C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
  Log log;
  CK_RV rv;
  /* The seed is not used; the answer depends only on the session and a scripted failure. */
  EnterSession(&log, "C_SeedRandom", h, &rv);
  LogNum(&log, "len", len);
  return Leave(&log, rv);
}

static CK_RV Fake_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  Log log;
  CK_RV rv = CKR_OK;
  unsigned gen;
  LogStart(&log, "C_WaitForSlotEvent");
  LogNum(&log, "flags", flags);
  Lock();
  /* Remembered so that the loop notices a C_Finalize during a sleep, even if the module has been
     started again since. */
  gen = generation;
  if (initCount == 0) rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (rv == CKR_OK && (!slot || reserved)) rv = CKR_ARGUMENTS_BAD;
  while (rv == CKR_OK) {
    PumpEvents();
    if (pendingCount > 0) {
      *slot = pendingEvents[0];
      /* The queue moves up by one, so events are delivered in the order in which they were
         applied, one per call. */
      memmove(pendingEvents, pendingEvents + 1, (size_t)(--pendingCount) * sizeof pendingEvents[0]);
      LogNum(&log, "slot", *slot);
      break;
    }
    if (flags & CKF_DONT_BLOCK) {
      rv = CKR_NO_EVENT;
      break;
    }
    /* The lock is free during the sleep, so other calls go on and C_Finalize can end the wait. A
       new event is noticed within about 10 ms. */
    Unlock();
    SleepMs(10);
    Lock();
    if (initCount == 0 || gen != generation) rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  return Leave(&log, rv);
}

/* ---- the function list ---------------------------------------------------------------- */

/* Every function the module does not implement answers CKR_FUNCTION_NOT_SUPPORTED. */
#define FAKE_STUB_(name, params, args) \
  static CK_RV Stub_##name params { return Record(#name, CKR_FUNCTION_NOT_SUPPORTED); }
/* Makes a stub for each function, the implemented ones included, because the table below is filled
   by position and needs an entry for each. */
CK_PKCS11_FUNCTIONS(FAKE_STUB_)
#undef FAKE_STUB_

static CK_RV Fake_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out);

#define FAKE_ENTRY_(name, params, args) Stub_##name,
/* Holds only stubs at first; Table puts the real functions over them. */
static CK_FUNCTION_LIST functionList = {{2, 11}, CK_PKCS11_FUNCTIONS(FAKE_ENTRY_)};
#undef FAKE_ENTRY_

/* Runs at every exported call and writes the same pointers each time, so the list is ready before
   C_Initialize and without any code at load time. A new function has to be entered here, otherwise
   its stub keeps answering. */
static CK_FUNCTION_LIST* Table(void) {
  functionList.C_Initialize = Fake_C_Initialize;
  functionList.C_Finalize = Fake_C_Finalize;
  functionList.C_GetInfo = Fake_C_GetInfo;
  functionList.C_GetFunctionList = Fake_C_GetFunctionList;
  functionList.C_GetSlotList = Fake_C_GetSlotList;
  functionList.C_GetSlotInfo = Fake_C_GetSlotInfo;
  functionList.C_GetTokenInfo = Fake_C_GetTokenInfo;
  functionList.C_GetMechanismList = Fake_C_GetMechanismList;
  functionList.C_GetMechanismInfo = Fake_C_GetMechanismInfo;
  functionList.C_InitPIN = Fake_C_InitPIN;
  functionList.C_SetPIN = Fake_C_SetPIN;
  functionList.C_OpenSession = Fake_C_OpenSession;
  functionList.C_CloseSession = Fake_C_CloseSession;
  functionList.C_CloseAllSessions = Fake_C_CloseAllSessions;
  functionList.C_GetSessionInfo = Fake_C_GetSessionInfo;
  functionList.C_Login = Fake_C_Login;
  functionList.C_Logout = Fake_C_Logout;
  functionList.C_CreateObject = Fake_C_CreateObject;
  functionList.C_DestroyObject = Fake_C_DestroyObject;
  functionList.C_GetAttributeValue = Fake_C_GetAttributeValue;
  functionList.C_SetAttributeValue = Fake_C_SetAttributeValue;
  functionList.C_FindObjectsInit = Fake_C_FindObjectsInit;
  functionList.C_FindObjects = Fake_C_FindObjects;
  functionList.C_FindObjectsFinal = Fake_C_FindObjectsFinal;
  functionList.C_EncryptInit = Fake_C_EncryptInit;
  functionList.C_Encrypt = Fake_C_Encrypt;
  functionList.C_DecryptInit = Fake_C_DecryptInit;
  functionList.C_Decrypt = Fake_C_Decrypt;
  functionList.C_DigestInit = Fake_C_DigestInit;
  functionList.C_Digest = Fake_C_Digest;
  functionList.C_DigestUpdate = Fake_C_DigestUpdate;
  functionList.C_DigestFinal = Fake_C_DigestFinal;
  functionList.C_SignInit = Fake_C_SignInit;
  functionList.C_Sign = Fake_C_Sign;
  functionList.C_VerifyInit = Fake_C_VerifyInit;
  functionList.C_Verify = Fake_C_Verify;
  functionList.C_GenerateKeyPair = Fake_C_GenerateKeyPair;
  functionList.C_UnwrapKey = Fake_C_UnwrapKey;
  functionList.C_SeedRandom = Fake_C_SeedRandom;
  functionList.C_GenerateRandom = Fake_C_GenerateRandom;
  functionList.C_WaitForSlotEvent = Fake_C_WaitForSlotEvent;
  return &functionList;
}

/* Works without C_Initialize, since callers use the list to find that function in the first place. */
static CK_RV Fake_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (!out) return Record("C_GetFunctionList", CKR_ARGUMENTS_BAD);
  *out = Table();
  return Record("C_GetFunctionList", CKR_OK);
}

/* The exports: each of the 68 functions by name, through the table. */
#define FAKE_EXPORT_(name, params, args) \
  FAKE_EXPORT CK_RV name params { return Table()->name args; }
/* An export only forwards to the table, so a function called by name and one called through the
   list behave and log alike. */
CK_PKCS11_FUNCTIONS(FAKE_EXPORT_)
#undef FAKE_EXPORT_

#ifndef FAKE_P11_NO_UNBLOCK
FAKE_EXPORT CK_RV C_UnblockPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR puk,
                               CK_ULONG pukLen) {
  /* This function has no place in the standard list, so it is not in Table and can only be reached
     by its exported name. */
  return FakeUnblockPIN(h, pin, pinLen, puk, pukLen);
}
#endif
