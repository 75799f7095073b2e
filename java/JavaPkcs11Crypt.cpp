// Fennix: mechanism parameters, and the cryptographic and key natives of
// com.brivex.crypto.pkcs11.Pkcs11.
#include <cstring>

#include "java/JavaPkcs11.h"

using namespace fennix;

namespace {

// A mechanism with the parameter built from the Java bytes.
struct JavaMechanism {
    // Starts with a null parameter pointer and length 0. MechanismParameterFromJava later points
    // pParameter at `parameter` in this same object, so a filled JavaMechanism must stay in place:
    // a copy would still point into the original.
    CK_MECHANISM mechanism{};
    // One mechanism needs one layout at most, so the three share storage. ulParameterLen is taken
    // from the member in use, never from the size of the union.
    union {
        CK_RC2_PARAMS rc2;
        CK_RC2_CBC_PARAMS rc2Cbc;
        CK_BYTE iv[8];
    } parameter{};
};

// Reads exactly four bytes, so the caller must have checked the size first. Each byte is widened
// to CK_ULONG before the shift, which keeps a first byte of 0x80 or more from reaching the sign
// bit of an int. Example: 00 00 00 80 gives 128, and 80 00 00 00 gives 0x80000000.
CK_ULONG BigEndian32(const CK_BYTE* bytes)
{
    return (CK_ULONG{bytes[0]} << 24) | (CK_ULONG{bytes[1]} << 16) | (CK_ULONG{bytes[2]} << 8) | CK_ULONG{bytes[3]};
}

// The mechanism `type` with its parameter from `length` bytes of the array:
// RC2 ECB takes the effective bits (4 bytes, most significant first), RC2 CBC
// the effective bits and the IV (12 bytes), the DES, triple-DES and IDEA CBC
// modes the IV (8 bytes); every other mechanism gets no parameter, whatever
// was given.  CKR_FUNCTION_FAILED for a wrong number of bytes or more than 12,
// CKR_ARGUMENTS_BAD for a length that does not fit the array.
CK_RV MechanismParameterFromJava(JNIEnv* env, jint type, jbyteArray bytes, jint length, JavaMechanism& out)
{
    // Set before any check, so after a failure `out` holds the type but still no parameter. The
    // callers return on failure without using it.
    out.mechanism.mechanism = Ulong(type);
    // Must come before GetByteArrayRegion, which would raise a Java exception for a range outside
    // the array.
    if (!CountFits(env, bytes, length))
        return CKR_ARGUMENTS_BAD;
    CK_BYTE given[12] = {};
    // Without an array the stated length counts for nothing: null with length 8 is size 0, which a
    // DES CBC mode refuses below and a mechanism without a parameter accepts.
    const jint size = bytes != nullptr ? length : 0;
    // Bounds the copy into `given`. It runs before the mechanism is looked at, so 16 bytes are
    // refused even for a mechanism whose parameter would be dropped anyway.
    if (size > static_cast<jint>(sizeof given))
        return CKR_FUNCTION_FAILED;
    // A copy rather than a pin: the parameter then lives in the JavaMechanism, and nothing has to
    // be released after the library call.
    if (size > 0)
        env->GetByteArrayRegion(bytes, 0, size, reinterpret_cast<jbyte*>(given));
    switch (out.mechanism.mechanism) {
    case CKM_RC2_ECB:
        // The size must match exactly, so a missing parameter (size 0) fails here too instead of
        // reaching the library as zero effective bits.
        if (size != 4)
            return CKR_FUNCTION_FAILED;
        // The library expects a CK_ULONG in the machine's own byte order, not the four Java bytes.
        // The length given is therefore sizeof(CK_RC2_PARAMS), which is 8 where a CK_ULONG has 64
        // bits, although Java passed 4.
        out.parameter.rc2 = BigEndian32(given);
        out.mechanism.pParameter = &out.parameter.rc2;
        out.mechanism.ulParameterLen = sizeof out.parameter.rc2;
        break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
        if (size != 12)
            return CKR_FUNCTION_FAILED;
        // Bytes 0 to 3 are the effective bits and bytes 4 to 11 the IV. The parts are placed one
        // by one because the structure starts with a CK_ULONG, whose size and byte order need not
        // match the Java layout. Example: 00 00 00 80 followed by eight IV bytes gives
        // ulEffectiveBits 128 and those eight bytes as iv.
        out.parameter.rc2Cbc.ulEffectiveBits = BigEndian32(given);
        std::memcpy(out.parameter.rc2Cbc.iv, given + 4, sizeof out.parameter.rc2Cbc.iv);
        out.mechanism.pParameter = &out.parameter.rc2Cbc;
        out.mechanism.ulParameterLen = sizeof out.parameter.rc2Cbc;
        break;
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_IDEA_CBC:
    case CKM_IDEA_CBC_PAD:
        // Only these modes take the bare IV. A new mechanism with an 8-byte IV needs its label in
        // this group, otherwise the default case drops its bytes.
        if (size != 8)
            return CKR_FUNCTION_FAILED;
        std::memcpy(out.parameter.iv, given, sizeof out.parameter.iv);
        out.mechanism.pParameter = out.parameter.iv;
        out.mechanism.ulParameterLen = sizeof out.parameter.iv;
        break;
    // Up to 12 given bytes are dropped without an error, so a mechanism whose parameter must reach
    // the library needs a case of its own above.
    default:
        out.mechanism.pParameter = nullptr;
        out.mechanism.ulParameterLen = 0;
        break;
    }
    return CKR_OK;
}

// The natives that start an operation with a mechanism and a key.
template <typename Call>
jint InitNative(JNIEnv* env, jobject self, jint mechanism, jbyteArray parameter, jint parameterLength, Call call)
{
    // Null stands for an id the bridge never handed out or for no default library. The natives
    // that answer a CK_RV return the error directly and leave myError as it was.
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Lives on this stack frame, and the mechanism points into it, so the pointer handed to `call`
    // is good only until that call returns.
    JavaMechanism m;
    if (CK_RV rv = MechanismParameterFromJava(env, mechanism, parameter, parameterLength, m); rv != CKR_OK)
        return Jint(rv);
    return Jint(call(f, &m.mechanism));
}

// The natives that answer a length, by the output rules: a missing output
// array is a length query, which answers the length even when the library
// says CKR_BUFFER_TOO_SMALL; every other failure answers -1 with myError.
template <typename Call>
jint LengthNative(JNIEnv* env, jobject self, jbyteArray in, jint inOffset, jint inLength, jbyteArray out,
                  jint outOffset, jint outCapacity, Call call)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Has to precede the pinning and the pointer arithmetic, since PinnedBytes::At adds the offset
    // without checking it. A null input with offset 0 and length 0 must pass: the final natives
    // and wrapKey come through here that way.
    if (!InputFits(env, in, inOffset, inLength) || !OutputFits(env, out, outOffset, outCapacity))
        return CountOrError(env, self, CKR_ARGUMENTS_BAD, 0);
    // Java may pass one array as both input and output. The pair then pins it once, so the library
    // works on a single buffer and no second release can overwrite the result with old bytes.
    PinnedPair arrays;
    if (!arrays.Pin(env, in, out))
        return CountOrError(env, self, CKR_FUNCTION_FAILED, 0);
    // Goes in as the room in the output and comes back as the length the library reports.
    CK_ULONG length = Ulong(outCapacity);
    // For a null output Out() stays null whatever the offset, and that null pointer is what makes
    // the library treat the call as a length query.
    CK_RV rv = call(f, arrays.In(inOffset), Ulong(inLength), arrays.Out(outOffset), &length);
    // Only a query is forgiven. For a 16-byte result, a null output answers 16, while an output
    // with capacity 8 answers -1 with CKR_BUFFER_TOO_SMALL in myError; the needed length is not
    // passed on then, so the caller has to query for it.
    if (rv == CKR_BUFFER_TOO_SMALL && out == nullptr)
        rv = CKR_OK;
    // The arrays are released after this answer is computed, and the output is copied back on
    // failure as well as on success.
    return CountOrError(env, self, rv, length);
}

// The final natives: only an output.
template <typename Call>
jint FinalNative(JNIEnv* env, jobject self, jbyteArray out, jint offset, jint capacity, Call call)
{
    // Borrows the checks, the pinning and the length query of LengthNative by giving it an empty
    // input; the inner lambda drops the unused input pointer and length.
    return LengthNative(env, self, nullptr, 0, 0, out, offset, capacity,
                        [&](CK_FUNCTION_LIST_PTR f, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR data, CK_ULONG_PTR length) {
                            return call(f, data, length);
                        });
}

// The natives that pass one input and answer the CK_RV.
template <typename Call>
jint InputNative(JNIEnv* env, jobject self, jbyteArray data, jint offset, jint length, Call call)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Checked before pinning because At() below trusts the offset.
    if (!InputFits(env, data, offset, length))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes in;
    // Pinned as an input, so nothing is copied back to the Java array on release.
    if (!in.Pin(env, data, false))
        return CKR_FUNCTION_FAILED;
    // A null array with length 0 arrives as a null pointer and length 0; the library decides
    // whether that is acceptable.
    return Jint(call(f, in.At(offset), Ulong(length)));
}

} // namespace

extern "C" {

// ---- operations with a mechanism ------------------------------------------------------------

#define FENNIX_INIT_NATIVE(name, function)                                                                             \
    JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_##name(                                                \
        JNIEnv* env, jobject self, jint session, jint mechanism, jbyteArray parameter, jint parameterLength, jint key) \
    {                                                                                                                  \
        return InitNative(                                                                                             \
            env, self, mechanism, parameter, parameterLength,                                                          \
            [&](CK_FUNCTION_LIST_PTR f, CK_MECHANISM_PTR m) { return f->function(Ulong(session), m, Ulong(key)); });   \
    }
// The first macro argument becomes part of the exported symbol, which the Java VM looks up by
// name, so it must equal the Java method's name; the second is a member of the function list. No
// state of the started operation is kept on this side: the session handle alone ties later update
// and final calls to it.
FENNIX_INIT_NATIVE(encryptInit, C_EncryptInit)
FENNIX_INIT_NATIVE(decryptInit, C_DecryptInit)
FENNIX_INIT_NATIVE(signInit, C_SignInit)
FENNIX_INIT_NATIVE(signRecoverInit, C_SignRecoverInit)
FENNIX_INIT_NATIVE(verifyInit, C_VerifyInit)
FENNIX_INIT_NATIVE(verifyRecoverInit, C_VerifyRecoverInit)
#undef FENNIX_INIT_NATIVE

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_digestInit(JNIEnv* env, jobject self, jint session,
                                                                       jint mechanism)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // The Java method has no parameter argument, so each digest mechanism is passed with a null
    // parameter.
    CK_MECHANISM m{Ulong(mechanism), nullptr, 0};
    return Jint(f->C_DigestInit(Ulong(session), &m));
}

// One input and one output, answering the length.
#define FENNIX_LENGTH_NATIVE(name, function)                                                                           \
    JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_##name(                                                \
        JNIEnv* env, jobject self, jint session, jbyteArray in, jint inOffset, jint inLength, jbyteArray out,          \
        jint outOffset, jint outCapacity)                                                                              \
    {                                                                                                                  \
        return LengthNative(                                                                                           \
            env, self, in, inOffset, inLength, out, outOffset, outCapacity,                                            \
            [&](CK_FUNCTION_LIST_PTR f, CK_BYTE_PTR input, CK_ULONG inputLength, CK_BYTE_PTR output,                   \
                CK_ULONG_PTR length) { return f->function(Ulong(session), input, inputLength, output, length); });     \
    }
// One macro serves both the one-shot and the update calls because these functions share one
// signature: session, input, input length, output, pointer to the output length. The lambda is
// checked against it at compile time. C_Verify takes two inputs and no output, so it is written
// out separately below.
FENNIX_LENGTH_NATIVE(encrypt, C_Encrypt)
FENNIX_LENGTH_NATIVE(decrypt, C_Decrypt)
FENNIX_LENGTH_NATIVE(digest, C_Digest)
FENNIX_LENGTH_NATIVE(sign, C_Sign)
FENNIX_LENGTH_NATIVE(signRecover, C_SignRecover)
FENNIX_LENGTH_NATIVE(verifyRecover, C_VerifyRecover)
FENNIX_LENGTH_NATIVE(encryptUpdate, C_EncryptUpdate)
FENNIX_LENGTH_NATIVE(decryptUpdate, C_DecryptUpdate)
FENNIX_LENGTH_NATIVE(digestEncryptUpdate, C_DigestEncryptUpdate)
FENNIX_LENGTH_NATIVE(decryptDigestUpdate, C_DecryptDigestUpdate)
FENNIX_LENGTH_NATIVE(signEncryptUpdate, C_SignEncryptUpdate)
FENNIX_LENGTH_NATIVE(decryptVerifyUpdate, C_DecryptVerifyUpdate)
#undef FENNIX_LENGTH_NATIVE

// Only an output, answering the length.
#define FENNIX_FINAL_NATIVE(name, function)                                                                            \
    JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_##name(JNIEnv* env, jobject self, jint session,        \
                                                                       jbyteArray out, jint offset, jint capacity)     \
    {                                                                                                                  \
        return FinalNative(env, self, out, offset, capacity,                                                           \
                           [&](CK_FUNCTION_LIST_PTR f, CK_BYTE_PTR output, CK_ULONG_PTR length) {                      \
                               return f->function(Ulong(session), output, length);                                     \
                           });                                                                                         \
    }
FENNIX_FINAL_NATIVE(encryptFinal, C_EncryptFinal)
FENNIX_FINAL_NATIVE(decryptFinal, C_DecryptFinal)
FENNIX_FINAL_NATIVE(digestFinal, C_DigestFinal)
FENNIX_FINAL_NATIVE(signFinal, C_SignFinal)
#undef FENNIX_FINAL_NATIVE

// One input, answering the CK_RV.
#define FENNIX_INPUT_NATIVE(name, function)                                                                            \
    JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_##name(JNIEnv* env, jobject self, jint session,        \
                                                                       jbyteArray data, jint offset, jint length)      \
    {                                                                                                                  \
        return InputNative(env, self, data, offset, length,                                                            \
                           [&](CK_FUNCTION_LIST_PTR f, CK_BYTE_PTR input, CK_ULONG inputLength) {                      \
                               return f->function(Ulong(session), input, inputLength);                                 \
                           });                                                                                         \
    }
FENNIX_INPUT_NATIVE(digestUpdate, C_DigestUpdate)
FENNIX_INPUT_NATIVE(signUpdate, C_SignUpdate)
FENNIX_INPUT_NATIVE(verifyUpdate, C_VerifyUpdate)
FENNIX_INPUT_NATIVE(verifyFinal, C_VerifyFinal)
#undef FENNIX_INPUT_NATIVE

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_verify(JNIEnv* env, jobject self, jint session,
                                                                   jbyteArray data, jint dataOffset, jint dataLength,
                                                                   jbyteArray signature, jint signatureOffset,
                                                                   jint signatureLength)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Each range is checked against its own array, also when both arguments are the same array.
    if (!InputFits(env, data, dataOffset, dataLength) || !InputFits(env, signature, signatureOffset, signatureLength))
        return CKR_ARGUMENTS_BAD;
    PinnedBytes dataBytes, signatureBytes;
    // The null tests matter because IsSameObject also holds for two nulls. Missing arrays take the
    // ordinary path, where each pins nothing and yields a null pointer.
    const bool same = data != nullptr && signature != nullptr && env->IsSameObject(data, signature);
    // A shared array is pinned once, through dataBytes, and signatureBytes stays empty. If the
    // second pin fails, the destructor of dataBytes still releases the first.
    if (!dataBytes.Pin(env, data, false) || (!same && !signatureBytes.Pin(env, signature, false)))
        return CKR_FUNCTION_FAILED;
    // With data at offset 0, length 100, and the signature at offset 100, length 64, of one array,
    // this is the pinned start plus 100.
    CK_BYTE_PTR signatureStart = same ? dataBytes.At(signatureOffset) : signatureBytes.At(signatureOffset);
    return Jint(f->C_Verify(Ulong(session), dataBytes.At(dataOffset), Ulong(dataLength), signatureStart,
                            Ulong(signatureLength)));
}

// The key is named by its handle alone, so no key bytes pass through Java and there is nothing to
// check or pin.
JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_digestKey(JNIEnv* env, jobject self, jint session, jint key)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    return f == nullptr ? CKR_GENERAL_ERROR : Jint(f->C_DigestKey(Ulong(session), Ulong(key)));
}

// ---- key natives --------------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_generateKey(JNIEnv* env, jobject self, jint session,
                                                                        jint mechanism, jintArray triples,
                                                                        jobjectArray values, jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    // The attributes point at values and pinned arrays this object owns, so it must outlive the
    // library call. Its destructor cleans up on each return path.
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    CK_MECHANISM m{Ulong(mechanism), nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    const CK_RV rv = f->C_GenerateKey(Ulong(session), &m, attributes.Attributes(), attributes.Count(), &key);
    // A handle such as 0x80000001 reaches Java as a negative int and comes back unchanged through
    // Ulong, so Java code must test for 0, not for a negative value, to detect failure.
    return HandleOrError(env, self, rv, key);
}

// Two handles do not fit in one return value, so this native answers the CK_RV and writes the
// handles to an array; myError is not touched.
JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_generateKeyPair(
    JNIEnv* env, jobject self, jint session, jint mechanism, jintArray publicTriples, jobjectArray publicValues,
    jint publicCount, jintArray privateTriples, jobjectArray privateValues, jint privateCount, jintArray handles)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return CKR_GENERAL_ERROR;
    // Tested before anything is generated: otherwise a key pair could be created whose handles
    // have no room to be returned. A null array is accepted, and the handles are then not
    // reported.
    if (handles != nullptr && env->GetArrayLength(handles) < 2)
        return CKR_ARGUMENTS_BAD;
    JavaTemplate publicAttributes(env), privateAttributes(env);
    // The public template goes first, so when both are bad its error is the one answered, and the
    // library is not called.
    if (CK_RV rv = publicAttributes.Convert(publicTriples, publicValues, publicCount); rv != CKR_OK)
        return Jint(rv);
    if (CK_RV rv = privateAttributes.Convert(privateTriples, privateValues, privateCount); rv != CKR_OK)
        return Jint(rv);
    CK_MECHANISM m{Ulong(mechanism), nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    const CK_RV rv =
        f->C_GenerateKeyPair(Ulong(session), &m, publicAttributes.Attributes(), publicAttributes.Count(),
                             privateAttributes.Attributes(), privateAttributes.Count(), &publicKey, &privateKey);
    // On failure the caller's array keeps its old content, so Java must look at the CK_RV before
    // reading the handles.
    if (rv == CKR_OK && handles != nullptr) {
        const jint keys[2] = {Jint(publicKey), Jint(privateKey)};
        // Index 0 gets the public key and index 1 the private key; further elements stay as they
        // were. The length test above keeps this write from raising an exception.
        env->SetIntArrayRegion(handles, 0, 2, keys);
    }
    return Jint(rv);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_wrapKey(JNIEnv* env, jobject self, jint session,
                                                                    jint mechanism, jbyteArray parameter,
                                                                    jint parameterLength, jint wrappingKey, jint key,
                                                                    jbyteArray wrapped, jint offset, jint capacity)
{
    // Binds only to fix the order of errors: a missing library is reported ahead of a bad
    // parameter. The function list used for the call is the one LengthNative binds again.
    if (BindDefaultLibrary(env, self) == nullptr)
        return CountOrError(env, self, CKR_GENERAL_ERROR, 0);
    JavaMechanism m;
    if (CK_RV rv = MechanismParameterFromJava(env, mechanism, parameter, parameterLength, m); rv != CKR_OK)
        return CountOrError(env, self, rv, 0);
    // Both keys are handles, so there is no input array. The lambda refers to `m` in this frame,
    // which is sound because LengthNative runs it before returning. A null `wrapped` asks for the
    // size of the wrapped key.
    return LengthNative(env, self, nullptr, 0, 0, wrapped, offset, capacity,
                        [&](CK_FUNCTION_LIST_PTR f, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR output, CK_ULONG_PTR length) {
                            return f->C_WrapKey(Ulong(session), &m.mechanism, Ulong(wrappingKey), Ulong(key), output,
                                                length);
                        });
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_unwrapKey(JNIEnv* env, jobject self, jint session,
                                                                      jint mechanism, jbyteArray parameter,
                                                                      jint parameterLength, jint unwrappingKey,
                                                                      jbyteArray wrapped, jint offset, jint length,
                                                                      jintArray triples, jobjectArray values,
                                                                      jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    JavaMechanism m;
    if (CK_RV rv = MechanismParameterFromJava(env, mechanism, parameter, parameterLength, m); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    // Refuses a bad range before the template is converted, so no value arrays are pinned for a
    // call that cannot happen.
    if (!InputFits(env, wrapped, offset, length))
        return HandleOrError(env, self, CKR_ARGUMENTS_BAD, 0);
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    // Declared last and therefore released first, ahead of the template's arrays. The wrapped key
    // is only read, so it is not copied back.
    PinnedBytes in;
    if (!in.Pin(env, wrapped, false))
        return HandleOrError(env, self, CKR_FUNCTION_FAILED, 0);
    CK_OBJECT_HANDLE key = 0;
    const CK_RV rv = f->C_UnwrapKey(Ulong(session), &m.mechanism, Ulong(unwrappingKey), in.At(offset), Ulong(length),
                                    attributes.Attributes(), attributes.Count(), &key);
    return HandleOrError(env, self, rv, key);
}

JNIEXPORT jint JNICALL Java_com_brivex_crypto_pkcs11_Pkcs11_deriveKey(JNIEnv* env, jobject self, jint session,
                                                                      jint mechanism, jbyteArray parameter,
                                                                      jint parameterLength, jint baseKey,
                                                                      jintArray triples, jobjectArray values,
                                                                      jint count)
{
    CK_FUNCTION_LIST_PTR f = BindDefaultLibrary(env, self);
    if (f == nullptr)
        return HandleOrError(env, self, CKR_GENERAL_ERROR, 0);
    // Uses the same conversion as the cipher natives: a derivation mechanism outside its cases
    // reaches the library with a null parameter and length 0, even when Java gave up to 12 bytes.
    JavaMechanism m;
    if (CK_RV rv = MechanismParameterFromJava(env, mechanism, parameter, parameterLength, m); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    JavaTemplate attributes(env);
    if (CK_RV rv = attributes.Convert(triples, values, count); rv != CKR_OK)
        return HandleOrError(env, self, rv, 0);
    // Stays 0 unless the library stores a handle, and HandleOrError answers 0 for a failure in any
    // case.
    CK_OBJECT_HANDLE key = 0;
    const CK_RV rv =
        f->C_DeriveKey(Ulong(session), &m.mechanism, Ulong(baseKey), attributes.Attributes(), attributes.Count(), &key);
    return HandleOrError(env, self, rv, key);
}

} // extern "C"
