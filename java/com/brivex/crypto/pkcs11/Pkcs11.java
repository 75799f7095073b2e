package com.brivex.crypto.pkcs11;

/**
 * A PKCS#11 library reached through the native bridge libfennix.so.
 *
 * <p>Every method maps onto one PKCS#11 function of the library this object is bound to: the
 * suite's own library until {@link #loadLibrary} binds another one. Methods answer a CK_RV, or a
 * count, length or handle; when such a method fails it answers -1 (count, length) or 0 (handle)
 * and {@link #getError} gives the CK_RV. No method throws.
 *
 * <p>Templates are an int[] of {type, value, length} triples and an Object[] of byte[] values: a
 * length of -4 is a CK_ULONG attribute whose value is the triple's value, -1 a CK_BBOOL, any other
 * length a byte string held by the byte[] at the same index.
 */
public class Pkcs11 {
    static {
        System.loadLibrary("fennix");
    }

    /** The function list bound to this object, 0 for the suite's own library. */
    private long myLibId;
    /** The CK_RV of the last failed method among those that answer a count, length or handle. */
    private int myError;

    /** The CK_RV of the last failed method that answers a count, length or handle. */
    public int getError() {
        return myError;
    }

    public native int loadLibrary(byte[] name, int length);

    public native int initialize();

    public native int cFinalize();

    public native int getInfo(byte[] bytes, int byteCount, int[] ints, int intCount);

    public native int getSlotList(int tokenPresent, int[] slots, int capacity);

    public native int getSlotInfo(int slot, byte[] bytes, int byteCount, int[] ints, int intCount);

    public native int getTokenInfo(int slot, byte[] bytes, int byteCount, int[] ints, int intCount);

    public native int waitForSlotEvent(int flags, int[] slot);

    public native int getMechanismList(int slot, int[] types, int capacity);

    public native int getMechanismInfo(int slot, int type, byte[] bytes, int byteCount, int[] ints, int intCount);

    public native int initToken(int slot, byte[] pin, int pinLength, byte[] label, int labelLength);

    public native int initPin(int session, byte[] pin, int length);

    public native int setPin(int session, byte[] oldPin, int oldLength, byte[] newPin, int newLength);

    public native int unblockPin(int session, byte[] pin, int pinLength, byte[] puk, int pukLength);

    public native int openSession(int slot, int flags);

    public native int closeSession(int session);

    public native int closeAllSessions(int slot);

    public native int getSessionInfo(int session, byte[] bytes, int byteCount, int[] ints, int intCount);

    public native int getOperationState(int session, byte[] state, int capacity);

    public native int setOperationState(int session, byte[] state, int length, int encryptionKey,
            int authenticationKey);

    public native int login(int session, int userType, byte[] pin, int length);

    public native int logout(int session);

    public native int createObject(int session, int[] template, Object[] values, int count);

    public native int copyObject(int session, int object, int[] template, Object[] values, int count);

    public native int destroyObject(int session, int object);

    public native int getAttributeValue(int session, int object, int[] template, Object[] values, int count);

    public native int setAttributeValue(int session, int object, int[] template, Object[] values, int count);

    public native int findObjectsInit(int session, int[] template, Object[] values, int count);

    public native int findObjects(int session, int[] handles, int capacity);

    public native int findObjectsFinal(int session);

    public native int generateRandom(int session, byte[] buffer, int offset, int length);

    public native int seedRandom(int session, byte[] seed, int length);

    public native int encryptInit(int session, int mechanism, byte[] parameter, int parameterLength, int key);

    public native int encrypt(int session, byte[] in, int inOffset, int inLength, byte[] out, int outOffset,
            int outCapacity);

    public native int encryptUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int encryptFinal(int session, byte[] out, int offset, int capacity);

    public native int decryptInit(int session, int mechanism, byte[] parameter, int parameterLength, int key);

    public native int decrypt(int session, byte[] in, int inOffset, int inLength, byte[] out, int outOffset,
            int outCapacity);

    public native int decryptUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int decryptFinal(int session, byte[] out, int offset, int capacity);

    public native int digestInit(int session, int mechanism);

    public native int digest(int session, byte[] in, int inOffset, int inLength, byte[] out, int outOffset,
            int outCapacity);

    public native int digestUpdate(int session, byte[] data, int offset, int length);

    public native int digestKey(int session, int key);

    public native int digestFinal(int session, byte[] out, int offset, int capacity);

    public native int signInit(int session, int mechanism, byte[] parameter, int parameterLength, int key);

    public native int sign(int session, byte[] in, int inOffset, int inLength, byte[] out, int outOffset,
            int outCapacity);

    public native int signUpdate(int session, byte[] data, int offset, int length);

    public native int signFinal(int session, byte[] out, int offset, int capacity);

    public native int signRecoverInit(int session, int mechanism, byte[] parameter, int parameterLength,
            int key);

    public native int signRecover(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int verifyInit(int session, int mechanism, byte[] parameter, int parameterLength, int key);

    public native int verify(int session, byte[] data, int dataOffset, int dataLength, byte[] signature,
            int signatureOffset, int signatureLength);

    public native int verifyUpdate(int session, byte[] data, int offset, int length);

    public native int verifyFinal(int session, byte[] signature, int offset, int length);

    public native int verifyRecoverInit(int session, int mechanism, byte[] parameter, int parameterLength,
            int key);

    public native int verifyRecover(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int digestEncryptUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int decryptDigestUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int signEncryptUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int decryptVerifyUpdate(int session, byte[] in, int inOffset, int inLength, byte[] out,
            int outOffset, int outCapacity);

    public native int generateKey(int session, int mechanism, int[] template, Object[] values, int count);

    public native int generateKeyPair(int session, int mechanism, int[] publicTemplate, Object[] publicValues,
            int publicCount, int[] privateTemplate, Object[] privateValues, int privateCount, int[] handles);

    public native int wrapKey(int session, int mechanism, byte[] parameter, int parameterLength,
            int wrappingKey, int key, byte[] wrapped, int offset, int capacity);

    public native int unwrapKey(int session, int mechanism, byte[] parameter, int parameterLength,
            int unwrappingKey, byte[] wrapped, int offset, int length, int[] template, Object[] values,
            int count);

    public native int deriveKey(int session, int mechanism, byte[] parameter, int parameterLength, int baseKey,
            int[] template, Object[] values, int count);
}
