// Fennix: library binding, and the general, slot, token, session, object and
// random natives of com.brivex.crypto.pkcs11.Pkcs11.
#include "java/JavaPkcs11.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/DynamicLibrary.h"
#include "platform/Files.h"

namespace fennix {
namespace {

// Loading and the default binding are serialised; lookups read the list
// without the lock, as records are complete before they are published and
// never change or go away.
std::mutex theLoadLock;
// Head of a singly linked list, newest record first. The release store in LoadPkcs11Library pairs
// with the acquire loads of the readers, so a reader that sees a record also sees its fields.
std::atomic<const LibraryRecord*> theLibraries{nullptr};
// Goes from null to a function list once and is not changed after that.
std::atomic<CK_FUNCTION_LIST_PTR> theDefaultBinding{nullptr};

// The sizes are compared first because this form of std::equal would otherwise read past the end
// of a shorter b. The casts are needed because std::tolower is undefined for negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string LowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Cuts the name at its first NUL, as Java may pass a padded buffer, then adds the library ending
// unless the last path component already has it. Without a NUL, find gives npos and the minimum
// keeps the whole name.
std::string AppendDllExtension(std::string_view name)
{
    std::string text(name.substr(0, std::min(name.size(), name.find('\0'))));
    // A backslash counts as the separator only when the name has no slash. Starting behind the
    // separator keeps a folder whose name contains the ending from being taken for the file's own
    // ending.
    size_t start = text.rfind('/');
    if (start == std::string::npos)
        start = text.rfind('\\');
    start = start == std::string::npos ? 0 : start + 1;
    // Every dot is tried, not just the last, so an ending followed by more text, such as a version
    // number, is accepted too. At a dot near the end substr yields a shorter piece, which fails
    // the size comparison.
    for (size_t dot = text.find('.', start); dot != std::string::npos; dot = text.find('.', dot + 1)) {
        if (EqualsIgnoringCase(std::string_view(text).substr(dot, kLibraryEnding.size()), kLibraryEnding))
            return text;
    }
    return text + std::string(kLibraryEnding);
}

// Asks the dynamic linker which file contains this very function, which gives the folder of the
// library this code is linked into. The result is empty when the linker knows no file or reports
// one that is not an absolute path.
std::string InstallationFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InstallationFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    if (!platform::IsAbsolutePath(file) || slash == std::string::npos)
        return {};
    // The maximum keeps the root folder: "/a.so" has its slash at 0 and gives "/", while
    // "/opt/x/a.so" gives "/opt/x".
    return file.substr(0, std::max<size_t>(slash, 1));
}

// Turns a name into an absolute path or an empty string, so the system's library search path is
// not consulted. A name with a slash must already be absolute and is used as it is; a bare name is
// looked for only in the installation folder.
std::string LibraryFile(const std::string& text)
{
    if (text.find('/') != std::string::npos)
        return platform::IsAbsolutePath(text) ? text : std::string();
    const std::string folder = InstallationFolder();
    if (folder.empty() || text.empty())
        return {};
    // File names there are lower case with a "lib" prefix, so "Harnic" plus the ending becomes
    // "libharnic" plus the ending. A name that already starts with "lib" in any case gets no
    // second prefix.
    std::string file = LowerCase(text);
    if (file.rfind("lib", 0) != 0)
        file = "lib" + file;
    return platform::JoinPath(folder, file);
}

// Returns the record for a name, loading the library the first time, or null when it can't be
// found, loaded or asked for its function list. The lock is held across both the search and the
// load, so two threads that ask for the same name get one record.
const LibraryRecord* LoadPkcs11Library(std::string_view name)
{
    const std::string text = AppendDllExtension(name);
    std::lock_guard lock(theLoadLock);
    // Records are keyed by the name with its ending and not by the file, ignoring case: a bare
    // name and the full path of the same file make two records.
    for (const LibraryRecord* r = theLibraries.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (EqualsIgnoringCase(r->name, text))
            return r;
    }
    const std::string file = LibraryFile(text);
    if (file.empty())
        return nullptr;
    // Loaded libraries stay loaded for the life of the process.
    auto* library = new platform::DynamicLibrary;
    if (!library->Load(file)) {
        delete library;
        return nullptr;
    }
    // The entry point is called only to get the table of functions; C_Initialize is left to the
    // initialize native. A library that lacks it, fails or hands back a null table is unloaded
    // again, and no record is made.
    auto getFunctionList = library->Function<CK_C_GetFunctionList>("C_GetFunctionList");
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK || functions == nullptr) {
        delete library;
        return nullptr;
    }
    auto* record = new LibraryRecord;
    record->name = text;
    record->functions = functions;
    // Looked up by name and kept beside the function list. It may be null, which does not fail the
    // load; the unblockPin native checks for it.
    record->unblockPin = library->Function<CK_C_UnblockPIN>("C_UnblockPIN");
    // The relaxed load is enough because writers hold the lock. The link and all other fields must
    // be set before the release store below, which makes the record visible to readers that take
    // no lock.
    record->next = theLibraries.load(std::memory_order_relaxed);
    theLibraries.store(record, std::memory_order_release);
    return record;
}

// Compares the number with the known function lists and does not dereference it, so a stale or
// made-up value from Java ends in null instead of a wild pointer.
const LibraryRecord* FindLibraryRecord(std::uintptr_t address)
{
    for (const LibraryRecord* r = theLibraries.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (reinterpret_cast<std::uintptr_t>(r->functions) == address)
            return r;
    }
    return nullptr;
}

// Chooses the library for a call: the one in the object's myLibId if that is nonzero, otherwise
// the process-wide default, which is loaded on first use. Null means that no library could be
// bound, and the natives turn it into CKR_GENERAL_ERROR.
CK_FUNCTION_LIST_PTR BindDefaultLibrary(JNIEnv* env, jobject self)
{
    jclass type = env->GetObjectClass(self);
    jfieldID field = env->GetFieldID(type, "myLibId", "J");
    env->DeleteLocalRef(type);
    // A failed GetFieldID leaves a Java exception pending, and most JNI calls are not allowed
    // until it is cleared. A class without the field goes on to the default library.
    if (field == nullptr) {
        env->ExceptionClear();
    } else if (jlong id = env->GetLongField(self, field); id != 0) {
        const LibraryRecord* record = FindLibraryRecord(static_cast<std::uintptr_t>(id));
        // An unknown nonzero id gives null and does not fall back to the default, so a call can't
        // end up in a library the object did not choose.
        return record != nullptr ? record->functions : nullptr;
    }
    if (CK_FUNCTION_LIST_PTR bound = theDefaultBinding.load(std::memory_order_acquire))
        return bound;
    // The second name is tried only if the first can't be loaded. A failure is not remembered, so
    // the next call tries both again.
    const LibraryRecord* record = LoadPkcs11Library("Harnic");
    if (record == nullptr)
        record = LoadPkcs11Library("pexlo");
    if (record == nullptr)
        return nullptr;
    // Several threads can get here at once. The first exchange wins, and reading the value back
    // makes the others return the winner's list and not their own.
    CK_FUNCTION_LIST_PTR expected = nullptr;
    theDefaultBinding.compare_exchange_strong(expected, record->functions, std::memory_order_acq_rel);
    return theDefaultBinding.load(std::memory_order_acquire);
}

// Leaves the error code in the object's myError for natives whose return value is already a count
// or a handle. It is written only on failure, so the field keeps its old value after a success.
void StoreError(JNIEnv* env, jobject self, CK_RV value)
{
    jclass type = env->GetObjectClass(self);
    jfieldID field = env->GetFieldID(type, "myError", "I");
    env->DeleteLocalRef(type);
    if (field == nullptr)
        env->ExceptionClear();
    else
        env->SetIntField(self, field, Jint(value));
}

// Failure answers -1, because 0 is a valid count, for example of an empty slot list.
jint CountOrError(JNIEnv* env, jobject self, CK_RV rv, CK_ULONG count)
{
    if (rv == CKR_OK)
        return Jint(count);
    StoreError(env, self, rv);
    return -1;
}

// Failure answers 0, which PKCS#11 reserves as the invalid handle; here -1 would not do, as a
// handle is an arbitrary bit pattern.
jint HandleOrError(JNIEnv* env, jobject self, CK_RV rv, CK_ULONG handle)
{
    if (rv == CKR_OK)
        return Jint(handle);
    StoreError(env, self, rv);
    return 0;
}

// Checks a range of an input array before it is pinned. The sum is taken in 64 bits: offset
// 2147483647 plus length 1 would overflow a jint and could pass. A null array is accepted only
// with length 0.
bool InputFits(JNIEnv* env, jbyteArray array, jint offset, jint length)
{
    if (offset < 0 || length < 0)
        return false;
    if (array == nullptr)
        return length == 0;
    return static_cast<std::int64_t>(offset) + length <= env->GetArrayLength(array);
}

// Unlike InputFits, a null array passes with any offset and capacity, since PKCS#11 uses a null
// output to ask for the length. Natives that must have a buffer test for null themselves.
bool OutputFits(JNIEnv* env, jbyteArray array, jint offset, jint capacity)
{
    if (array == nullptr)
        return true;
    return offset >= 0 && capacity >= 0 && static_cast<std::int64_t>(offset) + capacity <= env->GetArrayLength(array);
}

// A null array passes with any count that is not negative, so callers have to test for null before
// they write to it.
bool CountFits(JNIEnv* env, jarray array, jint count)
{
    return count >= 0 && (array == nullptr || count <= env->GetArrayLength(array));
}

// The elements of an Object[] can be of any class, and using a byte[] function on another object
// is undefined in JNI, so the class is tested before the cast reference is used.
bool IsByteArray(JNIEnv* env, jobject object)
{
    jclass bytes = env->FindClass("[B");
    if (bytes == nullptr) {
        env->ExceptionClear();
        return false;
    }
    const bool is = env->IsInstanceOf(object, bytes);
    env->DeleteLocalRef(bytes);
    return is;
}

// Makes the bytes of a Java array available to native code until Release. A null array is a
// success that leaves nothing pinned; false means only that the elements could not be obtained,
// with the exception cleared. The output flag is kept because it decides in Release whether
// changes reach the Java array.
bool PinnedBytes::Pin(JNIEnv* env, jbyteArray array, bool output)
{
    // An object can be used again: what it still holds is given back before the new array is
    // taken.
    Release();
    if (array == nullptr)
        return true;
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (elements == nullptr) {
        env->ExceptionClear();
        return false;
    }
    m_env = env;
    m_array = array;
    m_elements = elements;
    m_output = output;
    return true;
}

// Mode 0 copies changes back and frees the elements; JNI_ABORT frees them without copying, which
// fits input. The JVM may have handed out a copy, so output shows in Java for certain only after
// this call. Setting the pointers to null makes a second call harmless.
void PinnedBytes::Release()
{
    if (m_elements != nullptr)
        m_env->ReleaseByteArrayElements(m_array, m_elements, m_output ? 0 : JNI_ABORT);
    m_elements = nullptr;
    m_array = nullptr;
}

// When one array is both input and output it is pinned once, as output. Two pins could be two
// separate copies. IsSameObject is needed because two different references can name the same
// array.
bool PinnedPair::Pin(JNIEnv* env, jbyteArray in, jbyteArray out)
{
    m_same = in != nullptr && out != nullptr && env->IsSameObject(in, out);
    if (!m_out.Pin(env, out, true))
        return false;
    return m_same || m_in.Pin(env, in, false);
}

// The elements go back before the reference is deleted, as releasing them needs the array.
// JNI_ABORT is right because a template is input to the library and has no changes to copy.
JavaTemplate::~JavaTemplate()
{
    // Entries without a byte[] have a null value pointer: nothing to release.
    for (Value& value : m_values) {
        if (value.bytes != nullptr)
            m_env->ReleaseByteArrayElements(value.array, value.bytes, JNI_ABORT);
        if (value.array != nullptr)
            m_env->DeleteLocalRef(value.array);
    }
}

// Builds the PKCS#11 template from triples of type, value and length. Length -4 marks a CK_ULONG
// and -1 a CK_BBOOL, both held in the value; 0 or more marks a byte string taken from the Object[]
// at the same index. The attributes point into this object and into pinned arrays, so it must
// outlive the call that uses them. After an error the template may be half filled and must not be
// used.
CK_RV JavaTemplate::Convert(jintArray triples, jobjectArray values, jint count)
{
    if (triples == nullptr)
        return CKR_OK; // no triples: the empty template
    // The product is taken in 64 bits: a count of 715827883 times 3 is 2147483649, which a jint
    // can't hold. The check comes before the vector is sized by the count.
    if (count < 0 || static_cast<std::int64_t>(count) * 3 > m_env->GetArrayLength(triples) ||
        !CountFits(m_env, values, count))
        return CKR_ARGUMENTS_BAD;
    std::vector<jint> ints(static_cast<size_t>(count) * 3);
    if (count > 0)
        m_env->GetIntArrayRegion(triples, 0, count * 3, ints.data());
    if (m_env->ExceptionCheck()) {
        m_env->ExceptionClear();
        return CKR_FUNCTION_FAILED;
    }
    // Each byte[] element keeps a local reference until the destructor runs, and JNI guarantees
    // room for only 16 unless more is requested.
    if (values != nullptr && m_env->EnsureLocalCapacity(count) != JNI_OK) {
        m_env->ExceptionClear();
        return CKR_FUNCTION_FAILED;
    }
    // Both vectors get their final size before the loop, because attributes store the addresses of
    // numbers and flags inside m_values. Growing it later would move them and leave those pointers
    // dangling.
    m_attributes.resize(count);
    m_values.resize(count);
    for (jint i = 0; i < count; ++i) {
        const jint value = ints[3 * i + 1], length = ints[3 * i + 2];
        CK_ATTRIBUTE& attribute = m_attributes[i];
        Value& slot = m_values[i];
        attribute.type = Ulong(ints[3 * i]);
        // The number is stored in the slot at full CK_ULONG width, as the library reads
        // sizeof(CK_ULONG) bytes, which on 64-bit Linux is twice the size of the jint in the
        // triple.
        if (length == -4) {
            slot.number = Ulong(value);
            attribute.pValue = &slot.number;
            attribute.ulValueLen = sizeof(CK_ULONG);
            continue;
        }
        // Only the low byte of the value counts: 1 stays 1, and 256 becomes 0.
        if (length == -1) {
            slot.flag = static_cast<CK_BBOOL>(value & 0xFF);
            attribute.pValue = &slot.flag;
            attribute.ulValueLen = sizeof(CK_BBOOL);
            continue;
        }
        if (length < 0)
            return CKR_ARGUMENTS_BAD;
        // Set before the element is looked at, so an entry without a byte[] goes to the library
        // with a null pointer and the length from the triple.
        attribute.ulValueLen = Ulong(length);
        jobject element = values != nullptr ? m_env->GetObjectArrayElement(values, i) : nullptr;
        if (element == nullptr)
            continue;
        // Stored before the checks so that the destructor deletes the reference even when the
        // element is refused.
        slot.array = static_cast<jbyteArray>(element);
        if (!IsByteArray(m_env, element) || length > m_env->GetArrayLength(slot.array))
            return CKR_ARGUMENTS_BAD;
        slot.bytes = m_env->GetByteArrayElements(slot.array, nullptr);
        if (slot.bytes == nullptr) {
            m_env->ExceptionClear();
            return CKR_FUNCTION_FAILED;
        }
        attribute.pValue = slot.bytes;
    }
    return CKR_OK;
}

} // namespace fennix

using namespace fennix;

namespace {

// What an information structure packs into the Java arrays: its byte fields
// in order without the integers between them, and its integer fields.  A
// count above a packing's size is refused, so the sizes are the maximum counts.
struct Packing {
    // Sizes grow with each Add, and the order of the Add calls is the layout that the Java side
    // reads by index.
    std::vector<jbyte> bytes;
    std::vector<jint> ints;

    // Copies the whole fixed-size field with its padding and adds no terminator, so the next field
    // starts at a known offset.
    void Add(const CK_UTF8CHAR* field, size_t size)
    {
        bytes.insert(bytes.end(), reinterpret_cast<const jbyte*>(field), reinterpret_cast<const jbyte*>(field) + size);
    }
    // Takes two bytes, the major number first.
    void Add(const CK_VERSION& version)
    {
        bytes.push_back(static_cast<jbyte>(version.major));
        bytes.push_back(static_cast<jbyte>(version.minor));
    }
    void Add(CK_ULONG value) { ints.push_back(Jint(value)); }
};

// Called before the library, so bad counts are refused without a call. It also rules out negative
// counts, on which the size_t casts in StorePacking rely.
bool InformationArraysFit(JNIEnv* env, jbyteArray bytes, jint byteCount, jintArray ints, jint intCount)
{
    return CountFits(env, bytes, byteCount) && CountFits(env, ints, intCount);
}

// Writes the first counts of the packing, the int[] first; a count above the
// packing's size answers CKR_FUNCTION_FAILED and writes nothing to that array.
CK_RV StorePacking(JNIEnv* env, const Packing& packing, jbyteArray bytes, jint byteCount, jintArray ints, jint intCount)
{
    // The two arrays are independent: if one count is too large the other array is still written,
    // and the call answers CKR_FUNCTION_FAILED. A null array or a count of 0 skips its half.
    CK_RV rv = CKR_OK;
    if (ints != nullptr && intCount != 0) {
        if (static_cast<size_t>(intCount) > packing.ints.size())
            rv = CKR_FUNCTION_FAILED;
        else
            env->SetIntArrayRegion(ints, 0, intCount, packing.ints.data());
    }
    if (bytes != nullptr && byteCount != 0) {
        if (static_cast<size_t>(byteCount) > packing.bytes.size())
            rv = CKR_FUNCTION_FAILED;
        else
            env->SetByteArrayRegion(bytes, 0, byteCount, packing.bytes.data());
    }
    return rv;
}

// The count natives: a CK_ULONG buffer of `capacity` entries (none without an
// array), the call, and on CKR_OK the entries copied into the int[].
template <typename Call>
jint CountNative(JNIEnv* env, jobject self, jintArray array, jint capacity, Call call)
{
    // Without an array the capacity is not checked, as the call then only asks how many entries
    // there are.
    if (array != nullptr && !CountFits(env, array, capacity))
        return CountOrError(env, self, CKR_ARGUMENTS_BAD, 0);
    // A given array is never passed as a null pointer, which would be a count query.
    std::vector<CK_ULONG> entries(array != nullptr ? std::max<jint>(capacity, 1) : 0);
    // Goes in as the room and comes back as the number the library reports. With a capacity of 0
    // the vector still has one entry, so its pointer is not null, but the library is told 0.
    CK_ULONG count = Ulong(capacity);
    const CK_RV rv = call(array != nullptr ? entries.data() : nullptr, count);
    if (rv == CKR_OK && array != nullptr) {
        // The smaller of the two numbers bounds the copy, so a reported count above the capacity
        // can't run past either buffer. Each entry is narrowed from CK_ULONG to jint.
        const size_t stored = std::min<size_t>(count, capacity);
        std::vector<jint> ints(stored);
        std::transform(entries.begin(), entries.begin() + stored, ints.begin(), Jint);
        env->SetIntArrayRegion(array, 0, static_cast<jsize>(stored), ints.data());
    }
    return CountOrError(env, self, rv, count);
}

} // namespace

extern "C" {

// ---- library binding and general natives --------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_loadLibrary(JNIEnv* env, jobject self, jbyteArray name,
                                                                        jint length)
{
    // The field is looked up before anything is loaded, since without myLibId the result could not
    // be kept. This native returns its code directly and does not touch myError.
    jclass type = env->GetObjectClass(self);
    jfieldID field = env->GetFieldID(type, "myLibId", "J");
    env->DeleteLocalRef(type);
    if (field == nullptr) {
        env->ExceptionClear();
        return CKR_GENERAL_ERROR;
    }
    if (length == 0)
        return CKR_GENERAL_ERROR;
    if (!InputFits(env, name, 0, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes bytes;
    if (!bytes.Pin(env, name, false))
        return CKR_FUNCTION_FAILED;
    // The view covers exactly length bytes and needs no terminator. LoadPkcs11Library makes its
    // own string, so the pinned bytes are needed only during the call.
    const LibraryRecord* record =
        LoadPkcs11Library(std::string_view(reinterpret_cast<const char*>(bytes.Data()), length));
    if (record == nullptr)
        return CKR_FUNCTION_FAILED;
    // The id is the address of the function list, which BindDefaultLibrary later looks up again.
    // It is written only on success, so a failed load leaves the object's earlier library in
    // place.
    env->SetLongField(self, field, static_cast<jlong>(reinterpret_cast<std::uintptr_t>(record->functions)));
    return CKR_OK;
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_initialize(JNIEnv* env, jobject self)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // The mutex callbacks stay null and the flag allows the library to use the system's own locks,
    // which PKCS#11 requires of a caller with several threads, as a Java program has.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return Jint(f->C_Initialize(&args));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_cFinalize(JNIEnv* env, jobject self)
{
    // Only the library's own state is ended. It stays loaded and bound, so initialize can be
    // called again on the same object.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    return Jint(f->C_Finalize(nullptr));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getInfo(JNIEnv* env, jobject self, jbyteArray bytes,
                                                                    jint byteCount, jintArray ints, jint intCount)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InformationArraysFit(env, bytes, byteCount, ints, intCount))
        return CKR_ARGUMENTS_BAD;
    CK_INFO info{};
    const CK_RV rv = f->C_GetInfo(&info);
    if (rv != CKR_OK)
        return Jint(rv);
    // The bytes are laid out as version at 0, manufacturer at 2, description at 34 and library
    // version at 66, 68 in all; the only integer is the flags.
    Packing packing;
    packing.Add(info.cryptokiVersion);
    packing.Add(info.manufacturerID, sizeof info.manufacturerID);
    packing.Add(info.libraryDescription, sizeof info.libraryDescription);
    packing.Add(info.libraryVersion);
    packing.Add(info.flags);
    // Ties the layout to the structure: a changed field size stops the build before it can shift
    // the offsets that Java reads.
    static_assert(sizeof info.manufacturerID + sizeof info.libraryDescription + 4 == 68);
    return Jint(StorePacking(env, packing, bytes, byteCount, ints, intCount));
}

// ---- slot and token natives ---------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getSlotList(JNIEnv* env, jobject self, jint tokenPresent,
                                                                        jintArray slots, jint capacity)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    // A null array makes this a count query, so Java can call once for the number of slots and
    // again with an array of that size. Failure gives -1 and the code in myError.
    return CountNative(env, self, slots, capacity, [&](CK_ULONG* list, CK_ULONG& count) {
        return f->C_GetSlotList(static_cast<CK_BBOOL>(tokenPresent & 0xFF), list, &count);
    });
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getSlotInfo(JNIEnv* env, jobject self, jint slot,
                                                                        jbyteArray bytes, jint byteCount,
                                                                        jintArray ints, jint intCount)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InformationArraysFit(env, bytes, byteCount, ints, intCount))
        return CKR_ARGUMENTS_BAD;
    CK_SLOT_INFO info{};
    const CK_RV rv = f->C_GetSlotInfo(Ulong(slot), &info);
    if (rv != CKR_OK)
        return Jint(rv);
    // Here the description is at 0, the manufacturer at 64, the hardware version at 96 and the
    // firmware version at 98, 100 bytes in all. The flags are the only integer.
    Packing packing;
    packing.Add(info.slotDescription, sizeof info.slotDescription);
    packing.Add(info.manufacturerID, sizeof info.manufacturerID);
    packing.Add(info.hardwareVersion);
    packing.Add(info.firmwareVersion);
    packing.Add(info.flags);
    static_assert(sizeof info.slotDescription + sizeof info.manufacturerID + 4 == 100);
    return Jint(StorePacking(env, packing, bytes, byteCount, ints, intCount));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getTokenInfo(JNIEnv* env, jobject self, jint slot,
                                                                         jbyteArray bytes, jint byteCount,
                                                                         jintArray ints, jint intCount)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InformationArraysFit(env, bytes, byteCount, ints, intCount))
        return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO info{};
    const CK_RV rv = f->C_GetTokenInfo(Ulong(slot), &info);
    if (rv != CKR_OK)
        return Jint(rv);
    // The offsets are label 0, manufacturer 32, model 64, serial number 80, hardware version 96,
    // firmware version 98 and time 100, which makes 116 bytes. The integers that stand between
    // these fields in the structure go to the other array.
    Packing packing;
    packing.Add(info.label, sizeof info.label);
    packing.Add(info.manufacturerID, sizeof info.manufacturerID);
    packing.Add(info.model, sizeof info.model);
    packing.Add(info.serialNumber, sizeof info.serialNumber);
    packing.Add(info.hardwareVersion);
    packing.Add(info.firmwareVersion);
    packing.Add(info.utcTime, sizeof info.utcTime);
    // The order fixes the indexes in the int[]: flags at 0, the session counts at 1 to 4, the PIN
    // lengths at 5 and 6, and the memory sizes at 7 to 10.
    for (CK_ULONG value : {info.flags, info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount,
                           info.ulRwSessionCount, info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory,
                           info.ulFreePublicMemory, info.ulTotalPrivateMemory, info.ulFreePrivateMemory})
        packing.Add(value);
    static_assert(sizeof info.label + sizeof info.manufacturerID + sizeof info.model + sizeof info.serialNumber + 4 +
                      sizeof info.utcTime ==
                  116);
    return Jint(StorePacking(env, packing, bytes, byteCount, ints, intCount));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_waitForSlotEvent(JNIEnv* env, jobject self, jint flags,
                                                                             jintArray slot)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Tested before the wait, because an event that has been fetched is gone from the library, and
    // its slot could not be delivered to an empty array.
    if (slot != nullptr && env->GetArrayLength(slot) < 1)
        return CKR_ARGUMENTS_BAD;
    // Nothing is pinned while the call may block.
    CK_SLOT_ID id = 0;
    const CK_RV rv = f->C_WaitForSlotEvent(Ulong(flags), &id, nullptr);
    // The array is left alone unless an event arrived, for example when a call that does not block
    // finds none.
    if (rv == CKR_OK && slot != nullptr) {
        const jint value = Jint(id);
        env->SetIntArrayRegion(slot, 0, 1, &value);
    }
    return Jint(rv);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getMechanismList(JNIEnv* env, jobject self, jint slot,
                                                                             jintArray types, jint capacity)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Mechanism types are CK_ULONG values, so they go through the same count and copy path as slot
    // ids.
    return CountNative(env, self, types, capacity, [&](CK_ULONG* list, CK_ULONG& count) {
        return f->C_GetMechanismList(Ulong(slot), list, &count);
    });
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getMechanismInfo(JNIEnv* env, jobject self, jint slot,
                                                                             jint type, jbyteArray bytes,
                                                                             jint byteCount, jintArray ints,
                                                                             jint intCount)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InformationArraysFit(env, bytes, byteCount, ints, intCount))
        return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_INFO info{};
    const CK_RV rv = f->C_GetMechanismInfo(Ulong(slot), Ulong(type), &info);
    if (rv != CKR_OK)
        return Jint(rv);
    // This structure has no byte fields, so a byte[] with a nonzero count answers
    // CKR_FUNCTION_FAILED, although the integers (smallest key size, largest key size, flags) are
    // still written.
    Packing packing;
    for (CK_ULONG value : {info.ulMinKeySize, info.ulMaxKeySize, info.flags})
        packing.Add(value);
    return Jint(StorePacking(env, packing, bytes, byteCount, ints, intCount));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_initToken(JNIEnv* env, jobject self, jint slot,
                                                                      jbyteArray pin, jint pinLength, jbyteArray label,
                                                                      jint labelLength)
{
    // C_InitToken takes a label of exactly 32 bytes, padded with blanks and without a terminator.
    // A longer one is refused and not cut; a negative length passes this test and is caught by
    // InputFits.
    CK_UTF8CHAR field[32];
    if (labelLength > static_cast<jint>(sizeof field))
        return CKR_ARGUMENTS_BAD;
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InputFits(env, pin, 0, pinLength) || !InputFits(env, label, 0, labelLength))
        return CKR_ARGUMENTS_BAD;
    // The blanks must be there before the label is copied over them: a label of 5 bytes leaves 27
    // blanks behind it. A length of 0 skips the copy, as the array may then be null.
    std::memset(field, ' ', sizeof field);
    if (labelLength > 0)
        env->GetByteArrayRegion(label, 0, labelLength, reinterpret_cast<jbyte*>(field));
    PinnedBytes pinBytes;
    if (!pinBytes.Pin(env, pin, false))
        return CKR_FUNCTION_FAILED;
    return Jint(f->C_InitToken(Ulong(slot), pinBytes.Data(), Ulong(pinLength), field));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_initPin(JNIEnv* env, jobject self, jint session,
                                                                    jbyteArray pin, jint length)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // A null PIN with length 0 passes here and in Pin, which leaves it to the library to accept or
    // refuse a call without a PIN.
    if (!InputFits(env, pin, 0, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes bytes;
    if (!bytes.Pin(env, pin, false))
        return CKR_FUNCTION_FAILED;
    return Jint(f->C_InitPIN(Ulong(session), bytes.Data(), Ulong(length)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_setPin(JNIEnv* env, jobject self, jint session,
                                                                   jbyteArray oldPin, jint oldLength, jbyteArray newPin,
                                                                   jint newLength)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Both ranges are checked before either array is pinned. Each PIN has its own length, and
    // either may be null only if its length is 0.
    if (!InputFits(env, oldPin, 0, oldLength) || !InputFits(env, newPin, 0, newLength))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes oldBytes, newBytes;
    if (!oldBytes.Pin(env, oldPin, false) || !newBytes.Pin(env, newPin, false))
        return CKR_FUNCTION_FAILED;
    return Jint(f->C_SetPIN(Ulong(session), oldBytes.Data(), Ulong(oldLength), newBytes.Data(), Ulong(newLength)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_unblockPin(JNIEnv* env, jobject self, jint session,
                                                                       jbyteArray pin, jint pinLength, jbyteArray puk,
                                                                       jint pukLength)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // C_UnblockPIN is reached through the library's record and not through the function list, so
    // the list is mapped back to its record. A library without this function gives the same code
    // as no library at all.
    const LibraryRecord* record = FindLibraryRecord(reinterpret_cast<std::uintptr_t>(f));
    if (record == nullptr || record->unblockPin == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InputFits(env, pin, 0, pinLength) || !InputFits(env, puk, 0, pukLength))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes pinBytes, pukBytes;
    if (!pinBytes.Pin(env, pin, false) || !pukBytes.Pin(env, puk, false))
        return CKR_FUNCTION_FAILED;
    return Jint(
        record->unblockPin(Ulong(session), pinBytes.Data(), Ulong(pinLength), pukBytes.Data(), Ulong(pukLength)));
}

// ---- session natives ----------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_openSession(JNIEnv* env, jobject self, jint slot,
                                                                        jint flags)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    CK_SESSION_HANDLE session = 0;
    // The two null arguments are the application pointer and the notification callback, so the
    // library has nothing to call back into Java with.
    const CK_RV rv = f->C_OpenSession(Ulong(slot), Ulong(flags), nullptr, nullptr, &session);
    return HandleOrError(env, self, rv, session);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_closeSession(JNIEnv* env, jobject self, jint session)
{
    // The result is the PKCS#11 code itself, with no use of myError.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_CloseSession(Ulong(session)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_closeAllSessions(JNIEnv* env, jobject self, jint slot)
{
    // Takes a slot and not a session: all of this application's sessions on that slot are closed,
    // including those opened through other Java objects bound to the same library.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_CloseAllSessions(Ulong(slot)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getSessionInfo(JNIEnv* env, jobject self, jint session,
                                                                           jbyteArray bytes, jint byteCount,
                                                                           jintArray ints, jint intCount)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InformationArraysFit(env, bytes, byteCount, ints, intCount))
        return CKR_ARGUMENTS_BAD;
    CK_SESSION_INFO info{};
    const CK_RV rv = f->C_GetSessionInfo(Ulong(session), &info);
    if (rv != CKR_OK)
        return Jint(rv);
    // The int[] receives the slot at 0, the state at 1, the flags at 2 and the device error at 3.
    // As there are no byte fields, a byte[] with a nonzero count is answered with
    // CKR_FUNCTION_FAILED.
    Packing packing;
    for (CK_ULONG value : {info.slotID, info.state, info.flags, info.ulDeviceError})
        packing.Add(value);
    return Jint(StorePacking(env, packing, bytes, byteCount, ints, intCount));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getOperationState(JNIEnv* env, jobject self, jint session,
                                                                              jbyteArray state, jint capacity)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    // A null state passes whatever the capacity is, which makes the call a length query.
    if (!OutputFits(env, state, 0, capacity))
        return CountOrError(env, self, CKR_ARGUMENTS_BAD, 0);
    PinnedBytes out;
    if (!out.Pin(env, state, true))
        return CountOrError(env, self, CKR_FUNCTION_FAILED, 0);
    CK_ULONG length = Ulong(capacity);
    const CK_RV rv = f->C_GetOperationState(Ulong(session), out.Data(), &length);
    // Some libraries answer a length query with CKR_BUFFER_TOO_SMALL. Without an array that is
    // turned into success, so the caller gets the length; with an array it stays an error and
    // gives -1.
    return CountOrError(env, self, rv == CKR_BUFFER_TOO_SMALL && state == nullptr ? CKR_OK : rv, length);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_setOperationState(JNIEnv* env, jobject self, jint session,
                                                                              jbyteArray state, jint length,
                                                                              jint encryptionKey,
                                                                              jint authenticationKey)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    if (!InputFits(env, state, 0, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes in;
    if (!in.Pin(env, state, false))
        return CKR_FUNCTION_FAILED;
    // A key handle of 0 tells the library that the saved state needs no such key.
    return Jint(f->C_SetOperationState(Ulong(session), in.Data(), Ulong(length), Ulong(encryptionKey),
                                       Ulong(authenticationKey)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_login(JNIEnv* env, jobject self, jint session,
                                                                  jint userType, jbyteArray pin, jint length)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // A null PIN with length 0 is let through, which PKCS#11 uses for tokens that take the PIN on
    // their own keypad or reader.
    if (!InputFits(env, pin, 0, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes bytes;
    if (!bytes.Pin(env, pin, false))
        return CKR_FUNCTION_FAILED;
    return Jint(f->C_Login(Ulong(session), Ulong(userType), bytes.Data(), Ulong(length)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_logout(JNIEnv* env, jobject self, jint session)
{
    // In PKCS#11 the login belongs to the token and not to one session, so this logs out the
    // application's other sessions on the same token too.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_Logout(Ulong(session)));
}

// ---- object natives -----------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_createObject(JNIEnv* env, jobject self, jint session,
                                                                         jintArray triples, jobjectArray values,
                                                                         jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Lives until the function returns, because the attributes passed to the library point into it
    // and into the arrays it has pinned.
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = f->C_CreateObject(Ulong(session), attributes.Attributes(), attributes.Count(), &object);
    return HandleOrError(env, self, rv, object);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_copyObject(JNIEnv* env, jobject self, jint session,
                                                                       jint object, jintArray triples,
                                                                       jobjectArray values, jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Holds only the attributes that are to differ in the copy. Null triples give an empty
    // template, which asks for an unchanged copy.
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    CK_OBJECT_HANDLE copy = 0;
    const CK_RV rv = f->C_CopyObject(Ulong(session), Ulong(object), attributes.Attributes(), attributes.Count(), &copy);
    return HandleOrError(env, self, rv, copy);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_destroyObject(JNIEnv* env, jobject self, jint session,
                                                                          jint object)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    // Returns the library's code directly; the object's handle must not be used after a success.
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_DestroyObject(Ulong(session), Ulong(object)));
}

// The template is converted here, as the values are written back: CK_ULONG and
// CK_BBOOL values into the triples, byte strings into their byte[] and the
// reported lengths into the triples.  A length-0 triple is a length query when
// no Object[] is given and is left out of the call otherwise.
JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_getAttributeValue(JNIEnv* env, jobject self, jint session,
                                                                              jint object, jintArray triples,
                                                                              jobjectArray values, jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Unlike in JavaTemplate::Convert, null triples are an error, because the results are written
    // back into that array.
    if (triples == nullptr)
        return CKR_FUNCTION_FAILED; // the int[] cannot be pinned
    if (count < 0 || static_cast<std::int64_t>(count) * 3 > env->GetArrayLength(triples) ||
        !CountFits(env, values, count))
        return CKR_ARGUMENTS_BAD;
    // All work is done on this copy. The Java array changes only at the end, so an early return
    // leaves it as it was.
    std::vector<jint> ints(static_cast<size_t>(count) * 3);
    if (count > 0)
        env->GetIntArrayRegion(triples, 0, count * 3, ints.data());

    // The storage behind one triple: the library writes into the number, the flag or the pinned
    // bytes, depending on the length code.
    struct Entry {
        CK_ULONG number = 0;
        CK_BBOOL flag = 0;
        jbyteArray array = nullptr;
        PinnedBytes bytes;
        long kept = -1; // index in the call's attributes, -1 when left out
    };
    // Created at full size and not resized, since the attributes hold addresses of members inside
    // the entries.
    std::vector<Entry> entries(count);
    std::vector<CK_ATTRIBUTE> kept;
    kept.reserve(count);
    // Cleans up on every return after this point. It is declared after the entries and so runs
    // before they are destroyed, and it gives back the pinned bytes before it deletes the
    // reference they belong to.
    struct LocalRefs {
        JNIEnv* env;
        std::vector<Entry>& entries;
        ~LocalRefs()
        {
            for (Entry& e : entries) {
                e.bytes.Release();
                if (e.array != nullptr)
                    env->DeleteLocalRef(e.array);
            }
        }
    } localRefs{env, entries};
    // One reference per byte[] stays alive until the end, which can exceed the 16 that JNI
    // guarantees.
    if (values != nullptr && env->EnsureLocalCapacity(count) != JNI_OK) {
        env->ExceptionClear();
        return CKR_FUNCTION_FAILED;
    }
    for (jint i = 0; i < count; ++i) {
        const jint length = ints[3 * i + 2];
        Entry& entry = entries[i];
        // Starts as a null pointer with length 0, which is the form of a length query; the
        // branches below replace it where a value is wanted.
        CK_ATTRIBUTE attribute{Ulong(ints[3 * i]), nullptr, 0};
        if (length == -4) {
            attribute.pValue = &entry.number;
            attribute.ulValueLen = sizeof(CK_ULONG);
        } else if (length == -1) {
            attribute.pValue = &entry.flag;
            attribute.ulValueLen = sizeof(CK_BBOOL);
        } else if (length == 0) {
            if (values != nullptr)
                continue;
        } else if (length < 0) {
            return CKR_ARGUMENTS_BAD;
        } else {
            // A positive length promises a buffer, so a missing Object[] or a null element fails
            // the call here, where Convert would pass a null pointer on.
            jobject element = values != nullptr ? env->GetObjectArrayElement(values, i) : nullptr;
            if (element == nullptr)
                return CKR_FUNCTION_FAILED;
            // Kept before the checks so that LocalRefs deletes the reference when the element is
            // refused.
            entry.array = static_cast<jbyteArray>(element);
            if (!IsByteArray(env, element) || length > env->GetArrayLength(entry.array))
                return CKR_ARGUMENTS_BAD;
            // Pinned as output, so what the library writes is copied back into the byte[] when the
            // entry is released, whatever code the call returned.
            if (!entry.bytes.Pin(env, entry.array, true))
                return CKR_FUNCTION_FAILED;
            attribute.pValue = entry.bytes.Data();
            attribute.ulValueLen = Ulong(length);
        }
        // Links the triple to its place in the shorter list: with an Object[] and lengths -4, 0
        // and 16, the entries get 0, -1 and 1.
        entry.kept = static_cast<long>(kept.size());
        kept.push_back(attribute);
    }
    // If every triple was left out the library still gets the call, with a null template and a
    // count of 0, so session and object are still checked by it.
    const CK_RV rv =
        f->C_GetAttributeValue(Ulong(session), Ulong(object), kept.empty() ? nullptr : kept.data(), kept.size());
    // Runs for every return code, because C_GetAttributeValue can fail for one attribute, such as
    // a sensitive one, and still fill in the others. For a failed attribute the library reports a
    // length of all one bits.
    for (jint i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        if (entry.kept < 0)
            continue;
        // The length still holds the code from Java and decides which column changes: the value
        // for -4 and -1, the length for byte strings and length queries.
        const jint length = ints[3 * i + 2];
        if (length == -4)
            ints[3 * i + 1] = Jint(entry.number);
        else if (length == -1)
            ints[3 * i + 1] = entry.flag;
        else
            ints[3 * i + 2] = Jint(kept[entry.kept].ulValueLen);
    }
    // The whole array is written in one step; types and the triples left out go back with the
    // values they came with.
    if (count > 0)
        env->SetIntArrayRegion(triples, 0, count * 3, ints.data());
    return Jint(rv);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_setAttributeValue(JNIEnv* env, jobject self, jint session,
                                                                              jint object, jintArray triples,
                                                                              jobjectArray values, jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // The values only go in, so JavaTemplate is enough here, while getAttributeValue needs its own
    // conversion to bring results back.
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return Jint(rv);
    return Jint(f->C_SetAttributeValue(Ulong(session), Ulong(object), attributes.Attributes(), attributes.Count()));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_findObjectsInit(JNIEnv* env, jobject self, jint session,
                                                                            jintArray triples, jobjectArray values,
                                                                            jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // An empty template, from null triples or a count of 0, matches every object the session can
    // see. A search that starts here is read with findObjects and has to be closed with
    // findObjectsFinal before the session can start another.
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return Jint(rv);
    return Jint(f->C_FindObjectsInit(Ulong(session), attributes.Attributes(), attributes.Count()));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_findObjects(JNIEnv* env, jobject self, jint session,
                                                                        jintArray handles, jint capacity)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Can be called repeatedly during a search, each call giving the next handles. A result of 0
    // means that there are no more, and -1 is an error.
    return CountNative(env, self, handles, capacity, [&](CK_ULONG* list, CK_ULONG& count) {
        // C_FindObjects takes the limit and the found count as separate arguments, while
        // CountNative has one variable for both, so the limit is copied before the count is
        // overwritten.
        const CK_ULONG most = count;
        return f->C_FindObjects(Ulong(session), list, most, &count);
    });
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_findObjectsFinal(JNIEnv* env, jobject self, jint session)
{
    // Ends the search even if not all handles were fetched.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_FindObjectsFinal(Ulong(session)));
}

// ---- random natives -----------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_generateRandom(JNIEnv* env, jobject self, jint session,
                                                                           jbyteArray buffer, jint offset, jint length)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Has to come first, as OutputFits accepts a null array as a length query, and random data has
    // no such query.
    if (buffer == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!OutputFits(env, buffer, offset, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes out;
    if (!out.Pin(env, buffer, true))
        return CKR_FUNCTION_FAILED;
    // The library writes only the range that starts at offset. The release copies the whole array
    // back, the other bytes with the values they had when it was pinned.
    return Jint(f->C_GenerateRandom(Ulong(session), out.At(offset), Ulong(length)));
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_seedRandom(JNIEnv* env, jobject self, jint session,
                                                                       jbyteArray seed, jint length)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // A null seed is refused even with length 0, which InputFits alone would let through.
    if (seed == nullptr)
        return CKR_FUNCTION_FAILED;
    if (!InputFits(env, seed, 0, length))
        return CKR_ARGUMENTS_BAD;
    // Pinned as input, so the seed array in Java is not written to.
    PinnedBytes in;
    if (!in.Pin(env, seed, false))
        return CKR_FUNCTION_FAILED;
    return Jint(f->C_SeedRandom(Ulong(session), in.Data(), Ulong(length)));
}

} // extern "C"
