// Fennix: the native methods of the Java class com.brivex.crypto.pkcs11.Pkcs11.
//
// Each native calls one function of a PKCS#11 library through the library's
// C_GetFunctionList table.  The object's field myLibId names the library it is
// bound to (0: the default, the suite's own library from the installation's
// library folder).  Natives never raise a Java exception: they answer a CK_RV,
// or a count, length or handle with the CK_RV of a failure in myError.
//
// What the helpers here share: the library records and the binding of an
// object, the checks of Java arrays against the offsets, lengths and counts a
// caller gives (CKR_ARGUMENTS_BAD when they do not fit), pinned byte arrays,
// and the Java template encoding.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11.h"
#include "pkcs11/Harnic.h"

namespace fennix {

// One PKCS#11 library the bridge has loaded: kept for the life of the
// process, newest first, never unloaded.
struct LibraryRecord {
    const LibraryRecord* next = nullptr;
    std::string name; // the caller's name with the shared-library ending ensured
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_C_UnblockPIN unblockPin = nullptr; // null when the library has no such export
};

// The ending of a shared-library file name on this platform.
inline constexpr std::string_view kLibraryEnding = ".so";

// The name with kLibraryEnding ensured: the text up to its first NUL, unchanged
// when a dot of its last component ('/'-separated, else '\'-separated) begins
// the ending in any letter case, else with the ending appended.
std::string AppendDllExtension(std::string_view name);

// The file a library text names: a full path as it stands; a bare name (no
// '/') is a library of the installation's library folder (the folder of
// libfennix.so), as "lib" + the name in lower case (the prefix kept when the
// name has it).  Empty for a relative path, which is never resolved against
// the current directory.
std::string LibraryFile(const std::string& text);

// The folder libfennix.so was loaded from, empty when it cannot be told.
std::string InstallationFolder();

// The record of the named library, loading it when no record has that name
// (compared without regard to letter case); null when it cannot be loaded or
// gives no function list.
const LibraryRecord* LoadPkcs11Library(std::string_view name);

// The record whose function list is at `address`, or null: only lists the
// bridge handed out are ever called through.
const LibraryRecord* FindLibraryRecord(std::uintptr_t address);

// The function list an object is bound to: its myLibId when the bridge handed
// that id out, otherwise, for 0, the default library ("Harnic", else "pexlo").
// Null when none is bound (a forged id, or no default library).
CK_FUNCTION_LIST_PTR BindDefaultLibrary(JNIEnv* env, jobject self);

// myError := value (a missing field leaves no exception pending).
void StoreError(JNIEnv* env, jobject self, CK_RV value);

// A Java int as a CK_ULONG (zero-extended, so 0x80000000 stays itself) and back.
inline CK_ULONG Ulong(jint value) { return static_cast<CK_ULONG>(static_cast<std::uint32_t>(value)); }
inline jint Jint(CK_ULONG value) { return static_cast<jint>(static_cast<std::uint32_t>(value)); }

// The natives' answers for a count or length, and for a handle: on failure
// myError := rv and -1 or 0.
jint CountOrError(JNIEnv* env, jobject self, CK_RV rv, CK_ULONG count);
jint HandleOrError(JNIEnv* env, jobject self, CK_RV rv, CK_ULONG handle);

// Argument checks against the Java arrays.  An input [offset, offset+length)
// must lie within its array, and a missing array has no bytes to give; an
// output array, when given, must hold [offset, offset+capacity) (a missing one
// is a length query).  A count must not be negative and must fit a given array.
bool InputFits(JNIEnv* env, jbyteArray array, jint offset, jint length);
bool OutputFits(JNIEnv* env, jbyteArray array, jint offset, jint capacity);
bool CountFits(JNIEnv* env, jarray array, jint count);

// A Java byte[] pinned for one call, released when it goes: an input without
// copying back, an output with.
class PinnedBytes {
public:
    PinnedBytes() = default;
    PinnedBytes(const PinnedBytes&) = delete;
    PinnedBytes& operator=(const PinnedBytes&) = delete;
    ~PinnedBytes() { Release(); }

    // False when the array cannot be pinned.  A null array pins nothing and
    // succeeds: Data() is then null.
    bool Pin(JNIEnv* env, jbyteArray array, bool output);
    CK_BYTE_PTR Data() const { return reinterpret_cast<CK_BYTE_PTR>(m_elements); }
    CK_BYTE_PTR At(jint offset) const { return m_elements ? Data() + offset : nullptr; }
    void Release();

private:
    JNIEnv* m_env = nullptr;
    jbyteArray m_array = nullptr;
    jbyte* m_elements = nullptr;
    bool m_output = false;
};

// An input and an output byte[] of one call; the same Java array is pinned
// once, as the output.
class PinnedPair {
public:
    bool Pin(JNIEnv* env, jbyteArray in, jbyteArray out);
    CK_BYTE_PTR In(jint offset) const { return m_same ? m_out.At(offset) : m_in.At(offset); }
    CK_BYTE_PTR Out(jint offset) const { return m_out.At(offset); }

private:
    PinnedBytes m_in, m_out;
    bool m_same = false;
};

// A template converted from the Java encoding: int[] of {type, value, length}
// triples, Object[] of byte[] values (or null), and count.  Length -4 is a
// CK_ULONG (passed as sizeof(CK_ULONG) bytes), -1 a CK_BBOOL (the value's low
// byte), any other a byte string of that length from the byte[] at the same
// index (no element: a null value pointer).
class JavaTemplate {
public:
    explicit JavaTemplate(JNIEnv* env) : m_env(env) {}
    JavaTemplate(const JavaTemplate&) = delete;
    JavaTemplate& operator=(const JavaTemplate&) = delete;
    ~JavaTemplate();

    // CKR_OK; CKR_ARGUMENTS_BAD when the count does not fit the arrays, a
    // length is negative or longer than its byte[], or an element is not a
    // byte[]; CKR_FUNCTION_FAILED when an array cannot be pinned.
    CK_RV Convert(jintArray triples, jobjectArray values, jint count);
    CK_ATTRIBUTE_PTR Attributes() { return m_attributes.empty() ? nullptr : m_attributes.data(); }
    CK_ULONG Count() const { return m_attributes.size(); }

private:
    struct Value {
        CK_ULONG number = 0;
        CK_BBOOL flag = 0;
        jbyteArray array = nullptr; // pinned through `bytes` when not null
        jbyte* bytes = nullptr;
    };
    JNIEnv* m_env;
    std::vector<CK_ATTRIBUTE> m_attributes;
    std::vector<Value> m_values;
};

// Whether a Java object is a byte[].
bool IsByteArray(JNIEnv* env, jobject object);

} // namespace fennix
