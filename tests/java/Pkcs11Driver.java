import com.brivex.crypto.pkcs11.Pkcs11;

import java.lang.reflect.Field;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.RSAPublicKeySpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;

/**
 * Drives a PKCS#11 library through the Java bridge: binding, library, slot and token information,
 * a session with its login, an RSA key (generated or found), SHA1-RSA signatures checked by the
 * bridge and by java.security, RSA decryption of what javax.crypto encrypted, the length-query and
 * too-small-output forms, and calls whose offsets, lengths and counts do not fit their arrays.
 *
 * <pre>
 * java Pkcs11Driver [--library PATH] (--slot N | --label TEXT) [--pin PIN] [--key generate|find]
 *                   [--session ro|rw]
 * java Pkcs11Driver --no-library
 * java Pkcs11Driver --recorded PATH --recorded-without-unblock PATH
 * </pre>
 *
 * Without --library the object stays bound to the default library. Prints one line per check and
 * exits with 1 when one failed.
 */
public final class Pkcs11Driver {
    static final int CKR_OK = 0, CKR_GENERAL_ERROR = 5, CKR_FUNCTION_FAILED = 6, CKR_ARGUMENTS_BAD = 7;
    static final int CKR_SIGNATURE_INVALID = 0xC0, CKR_SIGNATURE_LEN_RANGE = 0xC1, CKR_BUFFER_TOO_SMALL = 0x150;
    static final int CKR_SESSION_HANDLE_INVALID = 0xB3;
    static final int CKA_CLASS = 0, CKA_TOKEN = 1, CKA_PRIVATE = 2, CKA_LABEL = 3, CKA_KEY_TYPE = 0x100;
    static final int CKA_ID = 0x102, CKA_ENCRYPT = 0x104, CKA_DECRYPT = 0x105, CKA_SIGN = 0x108, CKA_VERIFY = 0x10A;
    static final int CKA_MODULUS = 0x120, CKA_MODULUS_BITS = 0x121, CKA_PUBLIC_EXPONENT = 0x122;
    static final int CKO_PUBLIC_KEY = 2, CKO_PRIVATE_KEY = 3, CKK_RSA = 0;
    static final int CKM_RSA_PKCS_KEY_PAIR_GEN = 0, CKM_RSA_PKCS = 1, CKM_SHA1_RSA_PKCS = 6;
    static final int CKM_DES3_CBC = 0x133, CKM_SHA_1 = 0x220;
    static final int CKF_RW_SESSION = 2, CKF_SERIAL_SESSION = 4, CKU_USER = 1;
    static final int CKF_TOKEN_PRESENT = 1;
    static final int ULONG = -4, BBOOL = -1;

    private final List<String> failures = new ArrayList<>();

    private void check(boolean passed, String what) {
        System.out.println((passed ? "ok   " : "FAIL ") + what);
        if (!passed)
            failures.add(what);
    }

    private void expect(int answer, int expected, String what) {
        check(answer == expected, what + ": " + hex(answer) + (answer == expected ? "" : ", expected " + hex(expected)));
    }

    /** A call that answers -1 (a count or length) or 0 (a handle) with myError set. */
    private void expectError(Pkcs11 p, int answer, int failed, int error, String what) {
        check(answer == failed && p.getError() == error,
                what + ": " + answer + " with myError " + hex(p.getError()) + " (expected " + failed + " with "
                        + hex(error) + ")");
    }

    static String hex(int value) {
        return "0x" + Integer.toHexString(value);
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    static String text(byte[] bytes, int from, int length) {
        return new String(bytes, from, length, StandardCharsets.UTF_8).trim();
    }

    static long libId(Pkcs11 p) throws ReflectiveOperationException {
        Field field = Pkcs11.class.getDeclaredField("myLibId");
        field.setAccessible(true);
        return field.getLong(p);
    }

    static void setLibId(Pkcs11 p, long id) throws ReflectiveOperationException {
        Field field = Pkcs11.class.getDeclaredField("myLibId");
        field.setAccessible(true);
        field.setLong(p, id);
    }

    // ---- options ----

    String library, label, pin, key = "find", sessionKind = "rw";
    int slot = -1;
    boolean noLibrary;
    String recorded, recordedWithoutUnblock;
    // What the token offers: its flags and mechanisms.
    int tokenFlags;
    int[] mechanismTypes = new int[0];
    static final int CKF_RNG = 1, CKR_FUNCTION_NOT_SUPPORTED = 0x54;

    boolean offers(int mechanism) {
        return Arrays.stream(mechanismTypes).anyMatch(t -> t == mechanism);
    }

    void parse(String[] args) {
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--library" -> library = args[++i];
                case "--slot" -> slot = Integer.parseInt(args[++i]);
                case "--label" -> label = args[++i];
                case "--pin" -> pin = args[++i];
                case "--key" -> key = args[++i];
                case "--session" -> sessionKind = args[++i];
                case "--no-library" -> noLibrary = true;
                case "--recorded" -> recorded = args[++i];
                case "--recorded-without-unblock" -> recordedWithoutUnblock = args[++i];
                default -> throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
    }

    // ---- the checks ----

    /** No library beside the bridge: every native answers CKR_GENERAL_ERROR, and keeps trying. */
    void runWithoutLibrary() {
        Pkcs11 p = new Pkcs11();
        expect(p.initialize(), CKR_GENERAL_ERROR, "initialize without a default library");
        expectError(p, p.getSlotList(1, null, 0), -1, CKR_GENERAL_ERROR, "getSlotList without a default library");
        expectError(p, p.openSession(0, CKF_SERIAL_SESSION), 0, CKR_GENERAL_ERROR,
                "openSession without a default library");
        expect(p.getInfo(new byte[68], 68, new int[1], 1), CKR_GENERAL_ERROR, "getInfo, a second try");
        expect(p.loadLibrary(ascii("lib/relative.so"), 15), CKR_FUNCTION_FAILED,
                "loadLibrary of a relative path");
    }

    /**
     * Calls whose arguments the recording module logs (run_driver.sh reads the log): C_Initialize
     * with CKF_OS_LOCKING_OK and no mutex functions, a template with a CK_ULONG of sizeof(CK_ULONG)
     * bytes, a CK_BBOOL from 0x101 and a byte string, and C_UnblockPIN where the module has it.
     */
    void runRecorded() {
        Pkcs11 p = new Pkcs11();
        expect(p.loadLibrary(ascii(recorded), recorded.length()), CKR_OK, "loadLibrary " + recorded);
        expect(p.initialize(), CKR_OK, "initialize");
        int session = p.openSession(1, CKF_SERIAL_SESSION);
        check(session != 0, "openSession: " + hex(session));
        int[] template = {CKA_CLASS, CKO_PRIVATE_KEY, ULONG, CKA_SIGN, 0x101, BBOOL, CKA_LABEL, 0, 4, CKA_ID, 0, 2};
        expect(p.findObjectsInit(session, template, new Object[] {null, null, ascii("java"), null}, 4), CKR_OK,
                "findObjectsInit");
        expect(p.findObjectsFinal(session), CKR_OK, "findObjectsFinal");
        int rv = p.unblockPin(session, ascii("4321"), 4, ascii("9999"), 4);
        check(rv != CKR_GENERAL_ERROR, "unblockPin reaches the module's C_UnblockPIN: " + hex(rv));
        expect(p.closeSession(session), CKR_OK, "closeSession");
        expect(p.cFinalize(), CKR_OK, "cFinalize");

        Pkcs11 q = new Pkcs11();
        expect(q.loadLibrary(ascii(recordedWithoutUnblock), recordedWithoutUnblock.length()), CKR_OK,
                "loadLibrary " + recordedWithoutUnblock);
        expect(q.initialize(), CKR_OK, "initialize");
        int other = q.openSession(1, CKF_SERIAL_SESSION);
        expect(q.unblockPin(other, ascii("4321"), 4, ascii("9999"), 4), CKR_GENERAL_ERROR,
                "unblockPin on a module without C_UnblockPIN");
        expect(q.cFinalize(), CKR_OK, "cFinalize");
    }

    void run() throws Exception {
        Pkcs11 p = new Pkcs11();
        if (library != null)
            bind(p);
        else
            checkDefaultNames(p);
        expect(p.initialize(), CKR_OK, "initialize");
        checkInformation(p);
        int session = p.openSession(slot, CKF_SERIAL_SESSION | (sessionKind.equals("rw") ? CKF_RW_SESSION : 0));
        check(session != 0, "openSession: " + hex(session) + " (myError " + hex(p.getError()) + ")");
        int[] sessionInts = new int[4];
        expect(p.getSessionInfo(session, null, 0, sessionInts, 4), CKR_OK, "getSessionInfo");
        check(sessionInts[0] == slot, "getSessionInfo names slot " + sessionInts[0]);
        expect(p.getSessionInfo(session, new byte[1], 1, sessionInts, 4), CKR_FUNCTION_FAILED,
                "getSessionInfo with a byte count");
        if (pin != null)
            expect(p.login(session, CKU_USER, ascii(pin), pin.length()), CKR_OK, "login");
        int[] keys = key.equals("generate") ? generateKeys(p, session) : findKeys(p, session);
        PublicKey publicKey = readPublicKey(p, session, keys[0]);
        if (key.equals("generate")) // CKA_MODULUS_BITS went as a CK_ULONG of sizeof(CK_ULONG) bytes
            check(((java.security.interfaces.RSAPublicKey) publicKey).getModulus().bitLength() == 1024,
                    "the generated modulus has 1024 bits");
        checkSignatures(p, session, keys, publicKey);
        checkDecryption(p, session, keys[1], publicKey);
        checkDigestAndRandom(p, session);
        checkParameters(p, session, keys[1]);
        checkHostileArguments(p, session, keys);
        checkForgedLibraryId(p, session);
        checkUnblockPin(p);
        if (pin != null)
            expect(p.logout(session), CKR_OK, "logout");
        expect(p.closeSession(session), CKR_OK, "closeSession");
        expect(p.cFinalize(), CKR_OK, "cFinalize");
    }

    void bind(Pkcs11 p) throws ReflectiveOperationException {
        expect(p.loadLibrary(ascii(library), library.length()), CKR_OK, "loadLibrary " + library);
        long id = libId(p);
        check(id != 0, "loadLibrary sets myLibId");
        // The same library by its name without the ending, and in other letter case: one record.
        String bare = library.endsWith(".so") ? library.substring(0, library.length() - 3) : library;
        Pkcs11 q = new Pkcs11();
        expect(q.loadLibrary(ascii(bare), bare.length()), CKR_OK, "loadLibrary " + bare);
        check(libId(q) == id, "the name without its ending binds the same library");
        Pkcs11 r = new Pkcs11();
        String upper = library.substring(0, library.length() - 3) + ".SO";
        expect(r.loadLibrary(ascii(upper), upper.length()), CKR_OK, "loadLibrary " + upper);
        check(libId(r) == id, "the ending in other letter case binds the same library");
        byte[] padded = ascii(library + "#trailing");
        expect(r.loadLibrary(padded, library.length()), CKR_OK, "loadLibrary of the first bytes of a longer array");
        check(libId(r) == id, "only the given length of the name is used");
        expect(r.loadLibrary(ascii(library), library.length() + 1), CKR_ARGUMENTS_BAD,
                "loadLibrary with a length past the array");
        expect(r.loadLibrary(ascii(library), 0), CKR_GENERAL_ERROR, "loadLibrary with an empty name");
        expect(r.loadLibrary(ascii("/nonexistent/libnothing.so"), 26), CKR_FUNCTION_FAILED,
                "loadLibrary of a missing file");
        check(libId(r) == id, "a failed loadLibrary keeps the binding");
    }

    /** The default library by the names "Harnic" and "harnic.SO": the binding the natives use. */
    void checkDefaultNames(Pkcs11 p) throws ReflectiveOperationException {
        Pkcs11 a = new Pkcs11(), b = new Pkcs11();
        expect(a.loadLibrary(ascii("Harnic"), 6), CKR_OK, "loadLibrary Harnic");
        expect(b.loadLibrary(ascii("harnic.SO"), 9), CKR_OK, "loadLibrary harnic.SO");
        check(libId(a) != 0 && libId(a) == libId(b), "both names bind one library record");
        Pkcs11 c = new Pkcs11();
        expect(c.loadLibrary(ascii("./libharnic.so"), 14), CKR_FUNCTION_FAILED,
                "loadLibrary of a relative path");
        check(libId(p) == 0, "an object starts on the default binding");
    }

    void checkInformation(Pkcs11 p) {
        byte[] info = new byte[68];
        int[] infoFlags = new int[1];
        expect(p.getInfo(info, 68, infoFlags, 1), CKR_OK, "getInfo");
        check(info[0] == 2, "getInfo: cryptoki version " + info[0] + "." + info[1]);
        System.out.println("     library: " + text(info, 2, 32) + " / " + text(info, 34, 32));
        expect(p.getInfo(new byte[69], 69, null, 0), CKR_FUNCTION_FAILED, "getInfo with 69 bytes");
        expect(p.getInfo(null, 0, new int[2], 2), CKR_FUNCTION_FAILED, "getInfo with 2 ints");

        int count = p.getSlotList(CKF_TOKEN_PRESENT, null, 0);
        check(count > 0, "getSlotList(null): " + count + " slots with a token");
        int[] slots = new int[count + 2];
        Arrays.fill(slots, -7);
        expect(p.getSlotList(CKF_TOKEN_PRESENT, slots, slots.length), count, "getSlotList(array)");
        check(slots[count] == -7, "getSlotList writes no more than the count");
        expectError(p, p.getSlotList(CKF_TOKEN_PRESENT, new int[0], 0), -1, CKR_BUFFER_TOO_SMALL,
                "getSlotList with a too small array");
        if (label != null)
            slot = findSlotByLabel(p, Arrays.copyOf(slots, count));
        boolean listed = false;
        for (int i = 0; i < count; i++)
            listed |= slots[i] == slot;
        check(listed, "slot " + slot + " is listed");

        byte[] slotBytes = new byte[100];
        int[] slotFlags = new int[1];
        expect(p.getSlotInfo(slot, slotBytes, 100, slotFlags, 1), CKR_OK, "getSlotInfo");
        check((slotFlags[0] & CKF_TOKEN_PRESENT) != 0, "getSlotInfo: token present, " + text(slotBytes, 0, 64));
        expect(p.getSlotInfo(slot, new byte[101], 101, null, 0), CKR_FUNCTION_FAILED, "getSlotInfo with 101 bytes");

        byte[] tokenBytes = new byte[116];
        int[] tokenInts = new int[11];
        expect(p.getTokenInfo(slot, tokenBytes, 116, tokenInts, 11), CKR_OK, "getTokenInfo");
        tokenFlags = tokenInts[0];
        System.out.println("     token: " + text(tokenBytes, 0, 32) + " / " + text(tokenBytes, 64, 16) + ", flags "
                + hex(tokenInts[0]));
        // A byte count above 116: the int[] is written, the byte[] is not.
        int[] ints = new int[11];
        Arrays.fill(ints, -7);
        byte[] bytes = new byte[117];
        expect(p.getTokenInfo(slot, bytes, 117, ints, 11), CKR_FUNCTION_FAILED, "getTokenInfo with 117 bytes");
        check(Arrays.equals(ints, tokenInts) && bytes[0] == 0, "getTokenInfo with 117 bytes filled the int[] only");
        int[] five = new int[5];
        expect(p.getTokenInfo(slot, null, 0, five, 5), CKR_OK, "getTokenInfo, first 5 ints");
        check(Arrays.equals(five, Arrays.copyOf(tokenInts, 5)), "getTokenInfo, first 5 ints as in the full read");

        int mechanisms = p.getMechanismList(slot, null, 0);
        check(mechanisms > 0, "getMechanismList(null): " + mechanisms);
        int[] types = new int[mechanisms];
        expect(p.getMechanismList(slot, types, mechanisms), mechanisms, "getMechanismList(array)");
        mechanismTypes = types;
        check(offers(CKM_SHA1_RSA_PKCS), "SHA1-RSA-PKCS is listed");
        int[] rsa = new int[3];
        expect(p.getMechanismInfo(slot, CKM_RSA_PKCS, null, 0, rsa, 3), CKR_OK, "getMechanismInfo RSA-PKCS");
        check(rsa[1] > 0 && rsa[1] >= rsa[0], "RSA-PKCS key sizes " + rsa[0] + ".." + rsa[1]);
        expect(p.getMechanismInfo(slot, CKM_RSA_PKCS, new byte[4], 1, rsa, 3), CKR_FUNCTION_FAILED,
                "getMechanismInfo with a byte count");
    }

    int findSlotByLabel(Pkcs11 p, int[] slots) {
        for (int s : slots) {
            byte[] bytes = new byte[32];
            if (p.getTokenInfo(s, bytes, 32, null, 0) == CKR_OK && text(bytes, 0, 32).equals(label))
                return s;
        }
        return -1;
    }

    int[] generateKeys(Pkcs11 p, int session) {
        int[] publicTemplate = {CKA_TOKEN, 0, BBOOL, CKA_MODULUS_BITS, 1024, ULONG, CKA_PUBLIC_EXPONENT, 0, 3,
                CKA_VERIFY, 1, BBOOL, CKA_ENCRYPT, 1, BBOOL, CKA_LABEL, 0, 4};
        Object[] publicValues = {null, null, new byte[] {1, 0, 1}, null, null, ascii("java")};
        // CKA_SIGN as 0x101: a CK_BBOOL is the low byte, so the key signs.
        // A private object needs a login.
        int[] privateTemplate = {CKA_TOKEN, 0, BBOOL, CKA_PRIVATE, pin != null ? 1 : 0, BBOOL, CKA_SIGN, 0x101, BBOOL,
                CKA_DECRYPT, 1, BBOOL, CKA_LABEL, 0, 4};
        Object[] privateValues = {null, null, null, null, ascii("java")};
        int[] handles = new int[2];
        expect(p.generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, publicValues, 6,
                       privateTemplate, privateValues, 5, handles),
                CKR_OK, "generateKeyPair RSA 1024");
        check(handles[0] != 0 && handles[1] != 0, "generateKeyPair gives both handles");
        int[] sign = {CKA_SIGN, 7, BBOOL};
        expect(p.getAttributeValue(session, handles[1], sign, null, 1), CKR_OK, "getAttributeValue CKA_SIGN");
        check(sign[1] == 1, "the triple {CKA_SIGN, 0x101, -1} passed CK_TRUE: " + sign[1]);
        return handles;
    }

    int findOne(Pkcs11 p, int session, int objectClass) {
        int[] template = {CKA_CLASS, objectClass, ULONG};
        expect(p.findObjectsInit(session, template, null, 1), CKR_OK, "findObjectsInit class " + objectClass);
        int[] found = new int[4];
        int count = p.findObjects(session, found, 4);
        check(count >= 1, "findObjects: " + count);
        expect(p.findObjectsFinal(session), CKR_OK, "findObjectsFinal");
        return found[0];
    }

    int[] findKeys(Pkcs11 p, int session) {
        return new int[] {findOne(p, session, CKO_PUBLIC_KEY), findOne(p, session, CKO_PRIVATE_KEY)};
    }

    PublicKey readPublicKey(Pkcs11 p, int session, int handle) throws Exception {
        // Length queries first: length-0 triples without an Object[].
        int[] query = {CKA_MODULUS, 0, 0, CKA_PUBLIC_EXPONENT, 0, 0, CKA_KEY_TYPE, 9, ULONG};
        expect(p.getAttributeValue(session, handle, query, null, 3), CKR_OK, "getAttributeValue length query");
        int modulusLength = query[2], exponentLength = query[5];
        check(modulusLength >= 128 && exponentLength > 0 && exponentLength <= 8,
                "modulus and exponent lengths " + modulusLength + ", " + exponentLength);
        check(query[7] == CKK_RSA, "CKA_KEY_TYPE as a CK_ULONG: " + query[7]);
        byte[] modulus = new byte[modulusLength], exponent = new byte[exponentLength];
        // With an Object[], a length-0 triple is left out of the call and untouched.
        int[] read = {CKA_MODULUS, 0, modulusLength, CKA_LABEL, 5, 0, CKA_PUBLIC_EXPONENT, 0, exponentLength};
        expect(p.getAttributeValue(session, handle, read, new Object[] {modulus, null, exponent}, 3), CKR_OK,
                "getAttributeValue modulus and exponent");
        check(read[4] == 5 && read[5] == 0, "a length-0 triple beside an Object[] is left untouched");
        check(read[2] == modulusLength && modulus[0] != 0, "the modulus was written back");
        KeyFactory factory = KeyFactory.getInstance("RSA");
        return factory.generatePublic(new RSAPublicKeySpec(new BigInteger(1, modulus), new BigInteger(1, exponent)));
    }

    void checkSignatures(Pkcs11 p, int session, int[] keys, PublicKey publicKey) throws Exception {
        byte[] data = ascii("signed through the Java bridge, SHA1-RSA-PKCS\n".repeat(20));
        expect(p.signInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[1]), CKR_OK, "signInit SHA1-RSA-PKCS");
        int length = p.sign(session, data, 0, data.length, null, 0, 0);
        check(length == ((java.security.interfaces.RSAPublicKey) publicKey).getModulus().bitLength() / 8,
                "sign length query: " + length + " (myError " + hex(p.getError()) + ")");
        expectError(p, p.sign(session, data, 0, data.length, new byte[10], 0, 10), -1, CKR_BUFFER_TOO_SMALL,
                "sign into a too small array");
        // The signature at an offset of a larger array; a too small output kept the operation.
        byte[] out = new byte[length + 9];
        int signed = p.sign(session, data, 0, data.length, out, 5, length + 4);
        if (signed == -1) {
            System.out.println("     (the operation ended with the too small array: " + hex(p.getError()) + ")");
            expect(p.signInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[1]), CKR_OK, "signInit again");
            signed = p.sign(session, data, 0, data.length, out, 5, length + 4);
        }
        check(signed == length, "sign: " + signed + " bytes");
        byte[] signature = Arrays.copyOfRange(out, 5, 5 + length);
        check(out[4] == 0 && out[5 + length] == 0, "sign writes only from its offset");
        Signature verifier = Signature.getInstance("SHA1withRSA");
        verifier.initVerify(publicKey);
        verifier.update(data);
        check(verifier.verify(signature), "java.security verifies the signature");

        expect(p.verifyInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[0]), CKR_OK, "verifyInit");
        expect(p.verify(session, data, 0, data.length, out, 5, length), CKR_OK, "verify");
        byte[] wrong = signature.clone();
        wrong[length / 2] ^= 1;
        expect(p.verifyInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[0]), CKR_OK, "verifyInit");
        int changed = p.verify(session, data, 0, data.length, wrong, 0, length);
        check(changed == CKR_SIGNATURE_INVALID || changed == CKR_SIGNATURE_LEN_RANGE,
                "verify of a changed signature: " + hex(changed));
        // The same signature in parts.
        expect(p.signInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[1]), CKR_OK, "signInit for parts");
        int rv = p.signUpdate(session, data, 0, 100);
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            System.out.println("     (the token signs in one part only)");
            return;
        }
        expect(rv, CKR_OK, "signUpdate");
        expect(p.signUpdate(session, data, 100, data.length - 100), CKR_OK, "signUpdate");
        byte[] parts = new byte[length];
        expect(p.signFinal(session, parts, 0, length), length, "signFinal");
        check(Arrays.equals(parts, signature), "the signature in parts equals the one-part signature");
    }

    void checkDecryption(Pkcs11 p, int session, int privateKey, PublicKey publicKey) throws Exception {
        byte[] secret = ascii("a message for the private key");
        Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        cipher.init(Cipher.ENCRYPT_MODE, publicKey);
        byte[] encrypted = cipher.doFinal(secret);
        // RSA-PKCS with 8 parameter bytes passes no parameter.
        expect(p.decryptInit(session, CKM_RSA_PKCS, new byte[8], 8, privateKey), CKR_OK, "decryptInit RSA-PKCS");
        int needed = p.decrypt(session, encrypted, 0, encrypted.length, null, 0, 0);
        check(needed >= secret.length, "decrypt length query: " + needed + " (myError " + hex(p.getError()) + ")");
        expectError(p, p.decrypt(session, encrypted, 0, encrypted.length, new byte[1], 0, 1), -1,
                CKR_BUFFER_TOO_SMALL, "decrypt into a too small array");
        byte[] plain = new byte[needed];
        int got = p.decrypt(session, encrypted, 0, encrypted.length, plain, 0, needed);
        if (got == -1) {
            System.out.println("     (the operation ended with the too small array: " + hex(p.getError()) + ")");
            expect(p.decryptInit(session, CKM_RSA_PKCS, null, 0, privateKey), CKR_OK, "decryptInit again");
            got = p.decrypt(session, encrypted, 0, encrypted.length, plain, 0, needed);
        }
        check(got == secret.length && Arrays.equals(Arrays.copyOf(plain, got), secret),
                "decrypt gives the message back (" + got + " bytes)");
    }

    void checkDigestAndRandom(Pkcs11 p, int session) throws Exception {
        byte[] data = ascii("digest me");
        if (offers(CKM_SHA_1)) {
            expect(p.digestInit(session, CKM_SHA_1), CKR_OK, "digestInit SHA-1");
            byte[] digest = new byte[20];
            expect(p.digest(session, data, 0, data.length, digest, 0, 20), 20, "digest");
            check(Arrays.equals(digest, MessageDigest.getInstance("SHA-1").digest(data)), "digest equals java's SHA-1");
        }
        if ((tokenFlags & CKF_RNG) == 0) {
            System.out.println("     (the token has no random number generator)");
            return;
        }
        byte[] buffer = new byte[24];
        expect(p.generateRandom(session, buffer, 4, 16), CKR_OK, "generateRandom at an offset");
        boolean outsideUntouched = true, insideSet = false;
        for (int i = 0; i < buffer.length; i++) {
            if (i < 4 || i >= 20)
                outsideUntouched &= buffer[i] == 0;
            else
                insideSet |= buffer[i] != 0;
        }
        check(outsideUntouched && insideSet, "generateRandom writes only [offset, offset+length)");
        expect(p.generateRandom(session, null, 0, 4), CKR_FUNCTION_FAILED, "generateRandom without an array");
        expect(p.seedRandom(session, null, 0), CKR_FUNCTION_FAILED, "seedRandom without an array");
    }

    void checkParameters(Pkcs11 p, int session, int privateKey) {
        expect(p.decryptInit(session, CKM_DES3_CBC, new byte[7], 7, privateKey), CKR_FUNCTION_FAILED,
                "decryptInit DES3-CBC with a 7-byte parameter");
        expect(p.decryptInit(session, CKM_DES3_CBC, new byte[13], 13, privateKey), CKR_FUNCTION_FAILED,
                "decryptInit with a 13-byte parameter");
        expectError(p, p.wrapKey(session, CKM_DES3_CBC, new byte[7], 7, privateKey, privateKey, null, 0, 0), -1,
                CKR_FUNCTION_FAILED, "wrapKey with a refused parameter");
    }

    /** Offsets, lengths and counts that do not fit their arrays: CKR_ARGUMENTS_BAD, nothing called. */
    void checkHostileArguments(Pkcs11 p, int session, int[] keys) throws Exception {
        byte[] eight = new byte[8];
        int[] one = new int[3];
        int big = Integer.MAX_VALUE;
        expect(p.initToken(slot, null, 0, new byte[33], 33), CKR_ARGUMENTS_BAD, "initToken with a 33-byte label");
        expect(p.initToken(slot, null, 0, new byte[4], 5), CKR_ARGUMENTS_BAD, "initToken label past its array");
        expect(p.login(session, CKU_USER, eight, 9), CKR_ARGUMENTS_BAD, "login with a PIN length past the array");
        expect(p.login(session, CKU_USER, null, 4), CKR_ARGUMENTS_BAD, "login with a length and no PIN");
        expect(p.login(session, CKU_USER, eight, -1), CKR_ARGUMENTS_BAD, "login with a negative length");
        expect(p.initPin(session, eight, 100), CKR_ARGUMENTS_BAD, "initPin past the array");
        expect(p.setPin(session, eight, 8, eight, 9), CKR_ARGUMENTS_BAD, "setPin past the array");
        expect(p.unblockPin(session, eight, 9, eight, 8), library == null ? CKR_ARGUMENTS_BAD : CKR_GENERAL_ERROR,
                "unblockPin past the array");
        expect(p.generateRandom(session, eight, 5, 4), CKR_ARGUMENTS_BAD, "generateRandom past the array");
        expect(p.generateRandom(session, eight, -1, 4), CKR_ARGUMENTS_BAD, "generateRandom at a negative offset");
        expect(p.generateRandom(session, eight, big, big), CKR_ARGUMENTS_BAD, "generateRandom, offset+length overflow");
        expect(p.seedRandom(session, eight, 9), CKR_ARGUMENTS_BAD, "seedRandom past the array");
        expect(p.setOperationState(session, eight, 9, 0, 0), CKR_ARGUMENTS_BAD, "setOperationState past the array");
        expectError(p, p.getOperationState(session, eight, 9), -1, CKR_ARGUMENTS_BAD,
                "getOperationState past the array");

        expect(p.getInfo(new byte[10], 11, null, 0), CKR_ARGUMENTS_BAD, "getInfo byte count past the array");
        expect(p.getInfo(null, 0, new int[0], 1), CKR_ARGUMENTS_BAD, "getInfo int count past the array");
        expect(p.getTokenInfo(slot, new byte[4], -1, null, 0), CKR_ARGUMENTS_BAD, "getTokenInfo negative count");
        expect(p.getSlotInfo(slot, null, 0, new int[0], 1), CKR_ARGUMENTS_BAD, "getSlotInfo int count past the array");
        expect(p.getSessionInfo(session, null, 0, new int[3], 4), CKR_ARGUMENTS_BAD,
                "getSessionInfo int count past the array");
        expect(p.getMechanismInfo(slot, CKM_RSA_PKCS, null, 0, new int[2], 3), CKR_ARGUMENTS_BAD,
                "getMechanismInfo int count past the array");
        expectError(p, p.getSlotList(1, new int[2], 3), -1, CKR_ARGUMENTS_BAD, "getSlotList capacity past the array");
        expectError(p, p.getSlotList(1, new int[2], -1), -1, CKR_ARGUMENTS_BAD, "getSlotList negative capacity");
        expectError(p, p.getMechanismList(slot, new int[2], 30), -1, CKR_ARGUMENTS_BAD,
                "getMechanismList capacity past the array");
        expect(p.waitForSlotEvent(1, new int[0]), CKR_ARGUMENTS_BAD, "waitForSlotEvent with an empty slot array");

        // Templates whose count, lengths or elements do not fit.
        expect(p.findObjectsInit(session, one, null, 2), CKR_ARGUMENTS_BAD, "template count past the int[]");
        expect(p.findObjectsInit(session, new int[6], new Object[1], 2), CKR_ARGUMENTS_BAD,
                "template count past the Object[]");
        expect(p.findObjectsInit(session, one, null, -1), CKR_ARGUMENTS_BAD, "negative template count");
        expect(p.findObjectsInit(session, one, null, big), CKR_ARGUMENTS_BAD, "template count near 2^31");
        expect(p.findObjectsInit(session, new int[] {CKA_LABEL, 0, 9}, new Object[] {eight}, 1), CKR_ARGUMENTS_BAD,
                "template length past its byte[]");
        expect(p.findObjectsInit(session, new int[] {CKA_LABEL, 0, -2}, null, 1), CKR_ARGUMENTS_BAD,
                "template length -2");
        expect(p.findObjectsInit(session, new int[] {CKA_LABEL, 0, 4}, new Object[] {"text"}, 1), CKR_ARGUMENTS_BAD,
                "template element that is not a byte[]");
        expect(p.findObjectsInit(session, new int[] {CKA_LABEL, 0, 4}, new Object[] {new int[4]}, 1),
                CKR_ARGUMENTS_BAD, "template element that is an int[]");
        expect(p.setAttributeValue(session, keys[0], one, null, 5), CKR_ARGUMENTS_BAD,
                "setAttributeValue count past the int[]");
        expect(p.getAttributeValue(session, keys[0], one, null, 2), CKR_ARGUMENTS_BAD,
                "getAttributeValue count past the int[]");
        expect(p.getAttributeValue(session, keys[0], new int[] {CKA_MODULUS, 0, 500}, new Object[] {eight}, 1),
                CKR_ARGUMENTS_BAD, "getAttributeValue length past its byte[]");
        expect(p.getAttributeValue(session, keys[0], new int[] {CKA_MODULUS, 0, 8}, new Object[] {"x"}, 1),
                CKR_ARGUMENTS_BAD, "getAttributeValue element that is not a byte[]");
        expect(p.getAttributeValue(session, keys[0], new int[] {CKA_MODULUS, 0, 8}, new Object[] {null}, 1),
                CKR_FUNCTION_FAILED, "getAttributeValue without the element to write to");
        expectError(p, p.createObject(session, one, null, 3), 0, CKR_ARGUMENTS_BAD, "createObject count past the int[]");
        expectError(p, p.copyObject(session, keys[0], one, new Object[0], 1), 0, CKR_ARGUMENTS_BAD,
                "copyObject count past the Object[]");
        expectError(p, p.generateKey(session, 0x120, one, null, 9), 0, CKR_ARGUMENTS_BAD,
                "generateKey count past the int[]");
        expect(p.generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, null, null, 0, null, null, 0, new int[1]),
                CKR_ARGUMENTS_BAD, "generateKeyPair with a 1-element handle array");
        expect(p.generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, one, null, 4, null, null, 0, null),
                CKR_ARGUMENTS_BAD, "generateKeyPair public count past the int[]");
        expectError(p, p.findObjects(session, new int[2], 3), -1, CKR_ARGUMENTS_BAD, "findObjects capacity past the array");
        expectError(p, p.deriveKey(session, 0x1050, null, 0, keys[1], one, null, 2), 0, CKR_ARGUMENTS_BAD,
                "deriveKey count past the int[]");
        expectError(p, p.unwrapKey(session, CKM_RSA_PKCS, null, 0, keys[1], eight, 4, 5, null, null, 0), 0,
                CKR_ARGUMENTS_BAD, "unwrapKey wrapped bytes past the array");
        expect(p.encryptInit(session, CKM_DES3_CBC, eight, 9, keys[0]), CKR_ARGUMENTS_BAD,
                "encryptInit parameter length past the array");
        expect(p.signInit(session, CKM_RSA_PKCS, eight, -3, keys[1]), CKR_ARGUMENTS_BAD,
                "signInit negative parameter length");
        expectError(p, p.wrapKey(session, CKM_RSA_PKCS, null, 0, keys[0], keys[1], eight, 2, 7), -1,
                CKR_ARGUMENTS_BAD, "wrapKey output past the array");

        // The in/out natives, with an operation running.
        expect(p.signInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[1]), CKR_OK, "signInit for the hostile calls");
        byte[] data = new byte[16];
        byte[] out = new byte[256];
        int[][] ranges = {{-1, 4, 0, 256}, {0, 17, 0, 256}, {12, 5, 0, 256}, {big, 1, 0, 256}, {0, -1, 0, 256},
                {0, 16, 1, 256}, {0, 16, 256, 1}, {0, 16, -5, 10}, {0, 16, 0, -1}, {0, 16, big, big}};
        for (int[] r : ranges)
            expectError(p, p.sign(session, data, r[0], r[1], out, r[2], r[3]), -1, CKR_ARGUMENTS_BAD,
                    "sign with in " + r[0] + "+" + r[1] + " and out " + r[2] + "+" + r[3]);
        expectError(p, p.sign(session, null, 0, 16, null, 0, 0), -1, CKR_ARGUMENTS_BAD, "sign with a length and no input");
        expect(p.signUpdate(session, data, 10, 7), CKR_ARGUMENTS_BAD, "signUpdate past the array");
        expectError(p, p.signFinal(session, out, 200, 57), -1, CKR_ARGUMENTS_BAD, "signFinal past the array");
        // The operation still runs: nothing reached the library.
        int signed = p.sign(session, data, 0, 16, out, 0, 256);
        check(signed >= 128, "sign after the hostile calls: " + signed);
        expect(p.verifyInit(session, CKM_SHA1_RSA_PKCS, null, 0, keys[0]), CKR_OK, "verifyInit for the hostile calls");
        expect(p.verify(session, data, 0, 16, out, out.length - signed + 1, signed), CKR_ARGUMENTS_BAD, "verify signature past the array");
        expect(p.verify(session, data, 0, 17, out, 0, signed), CKR_ARGUMENTS_BAD, "verify data past the array");
        expect(p.verifyUpdate(session, data, 16, 1), CKR_ARGUMENTS_BAD, "verifyUpdate past the array");
        expect(p.verifyFinal(session, out, 0, 257), CKR_ARGUMENTS_BAD, "verifyFinal past the array");
        expect(p.verify(session, data, 0, 16, out, 0, signed), CKR_OK, "verify after the hostile calls");
        if (!offers(CKM_SHA_1))
            return;
        expect(p.digestInit(session, CKM_SHA_1), CKR_OK, "digestInit for the hostile calls");
        expect(p.digestUpdate(session, data, 0, 17), CKR_ARGUMENTS_BAD, "digestUpdate past the array");
        expectError(p, p.digestFinal(session, out, 250, 20), -1, CKR_ARGUMENTS_BAD, "digestFinal past the array");
        expect(p.digestFinal(session, out, 0, 20), 20, "digestFinal after the hostile calls");
    }

    /** Only ids the bridge handed out are called through. */
    void checkForgedLibraryId(Pkcs11 p, int session) throws ReflectiveOperationException {
        long id = libId(p);
        Pkcs11 any = new Pkcs11();
        if (id == 0) { // the default binding: learn a real id
            expect(any.loadLibrary(ascii("Harnic"), 6), CKR_OK, "loadLibrary Harnic for its id");
            id = libId(any);
        }
        for (long forged : new long[] {id + 8, id - 8, 0x41414141L, -1L, 1L}) {
            setLibId(any, forged);
            expect(any.initialize(), CKR_GENERAL_ERROR, "initialize with the forged id " + Long.toHexString(forged));
            expectError(any, any.getSlotList(1, null, 0), -1, CKR_GENERAL_ERROR, "getSlotList with a forged id");
            expectError(any, any.openSession(slot, CKF_SERIAL_SESSION), 0, CKR_GENERAL_ERROR,
                    "openSession with a forged id");
            expect(any.closeSession(session), CKR_GENERAL_ERROR, "closeSession with a forged id");
        }
        setLibId(any, id);
        check(any.getSlotList(1, null, 0) > 0, "the real id works again");
    }

    void checkUnblockPin(Pkcs11 p) {
        int rv = p.unblockPin(0x7FFF0000, ascii("1234"), 4, ascii("5678"), 4);
        if (library == null)
            expect(rv, CKR_SESSION_HANDLE_INVALID, "unblockPin reaches the library's C_UnblockPIN");
        else
            expect(rv, CKR_GENERAL_ERROR, "unblockPin on a library without C_UnblockPIN");
    }

    public static void main(String[] args) throws Exception {
        Pkcs11Driver driver = new Pkcs11Driver();
        driver.parse(args);
        if (driver.noLibrary)
            driver.runWithoutLibrary();
        else if (driver.recorded != null)
            driver.runRecorded();
        else
            driver.run();
        if (!driver.failures.isEmpty()) {
            System.out.println(driver.failures.size() + " checks failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }
}
