// CTokenFile: what the two file tokens (a PKCS#12 file, a PSE file) share.
// Both are software tokens of one file: the same token information but for
// the model, the RSA mechanisms run in software, public objects loaded at the
// first search and private ones after a login, and presence by the file's
// modification time, which is also the token's serial number.  A time that
// changes from outside logs the user out, drops the objects and closes the
// slot's sessions once the running call has left the library.  A present
// answer stands for kPresenceTrustNs before the file is looked at again, so
// that opening and closing sessions costs no file-system call; a change that
// a rewrite of the file by the token meets first is kept for the next look.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "pkcs11/Token.h"
#include "platform/Files.h"

class CTokenFile : public CToken {
public:
    ~CTokenFile() override;

    // Under the token lock: the file's path, the token label (its first 32
    // bytes) and the slot.
    virtual CK_RV Init(const char* path, const char* label, CK_SLOT_ID slotId) = 0;
    using CToken::Init;

    // CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_MD2/MD5/SHA1_RSA_PKCS and
    // CKM_RSA_X_509, the list Init builds.
    std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
    CK_RV Logout() override;
    bool KeepsOwnLogin() const override { return true; }
    // Without [PKCS11] SoftTokenAlwaysPresent: false once after the file was
    // changed from outside (a time moved by exactly one hour is the same
    // file), and while a path on drive A finds no volume.  A present answer
    // stands for kPresenceTrustNs without a look at the file.
    bool IsPresent() override;
    // How long a present answer stands: an outside change is seen by the
    // first call that starts this long after the last look (by a clock as
    // coarse as the system's timer tick, which may add one tick).
    static constexpr std::int64_t kPresenceTrustNs = 20'000'000;
    CK_ULONG GetDeviceError() override;

    // The frame of a new token object and of a removal, the same for both file
    // tokens: under the token lock a logged-in user, a writable file held
    // against rewrites and read again with the PIN, then the token's own
    // storage (m_StoreObject, m_UnstoreObject) and the object container.
    CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes) override;
    using CToken::Create;
    CK_RV Destroy(CK_OBJECT_HANDLE handle) override;

protected:
    explicit CTokenFile(const char* model);

    // The trace texts and the one answer in which the two tokens' frames differ.
    struct FrameTexts {
        TraceFormat<> createNotLoggedIn;
        TraceFormat<> createNoClass;
        CK_RV noClassAnswer;    // a template without CKA_CLASS
        bool traceCreateFailed; // whether a refusal of CToken::Create is traced
        TraceFormat<> createFailed;
        TraceFormat<> destroyNotLoggedIn;
        TraceFormat<> destroyNoObject;
        TraceFormat<> destroyNotRemoved;
    };
    // What a removal takes from the object before the object is let go.
    struct StoredObject {
        CK_OBJECT_CLASS objectClass = 0;
        bool classRead = false;
        bool hasId = false;
        std::vector<std::uint8_t> id; // the identifier the file knows the object by
    };
    virtual const FrameTexts& m_Texts() const = 0;
    // A template the token refuses before the write protection is looked at.
    virtual CK_RV m_CheckNewObject(CAttributeList&) { return CKR_OK; }
    // Under the file hold: the file read again and opened with the token's PIN.
    virtual CK_RV m_ReopenFile(bool destroying) = 0;
    // Writes a new object of the class into the file; the attributes may gain
    // what the stored object implies (CKA_PRIVATE of a key).
    virtual CK_RV m_StoreObject(CK_OBJECT_CLASS objectClass, CAttributeList& attributes) = 0;
    virtual void m_DescribeObject(CPkcsObject& object, StoredObject& out) = 0;
    // Removes the described object from the file.
    virtual CK_RV m_UnstoreObject(const StoredObject& object, CK_OBJECT_HANDLE handle) = 0;

    // Holds the file against other processes' rewrites from before it is read
    // until it is replaced; nested holds (a PKCS#12 login that writes the policy
    // inside a PIN change) share the outermost one.  Used under the token lock.
    class FileHold {
    public:
        explicit FileHold(CTokenFile& token) : m_token(token)
        {
            if (m_token.m_fileHolds++ == 0) {
                m_token.m_fileLock.Acquire(m_token.m_path);
                m_token.m_NoteOutsideChange();
            }
        }
        ~FileHold()
        {
            if (--m_token.m_fileHolds == 0)
                m_token.m_fileLock.Release();
        }
        FileHold(const FileHold&) = delete;
        FileHold& operator=(const FileHold&) = delete;

    private:
        CTokenFile& m_token;
    };

    // Init's shared part, after CToken::Init: the always-present setting, the
    // path (stale temporary copies of the file that a killed rewrite left
    // beside it are removed), the label, the serial number and the mechanism list.
    void m_InitFile(const char* path, const char* label);
    // The serial number and CKF_WRITE_PROTECTED from the file as it is now.
    void m_RefreshSerial();
    // Under the file hold, before the token reads or rewrites the file: an
    // outside change the last presence look has not seen is kept for the next
    // one, which the token's own rewrite would otherwise hide.
    void m_NoteOutsideChange();
    // Whether a serial number from the file differs from the stored one by
    // more than a clock shift.
    bool m_ChangedFromOutside(const CK_UTF8CHAR* serial) const;
    // Forgets every object and the load state (presence changes).
    void m_DropObjects();
    // Whether the list makes an object (traced when not): asked before a new
    // object is written into the file, so that a refused one leaves it as it was.
    static CK_RV m_TryObject(CAttributeList& attributes);
    // Puts a loaded object into the container; one it has no room for goes.
    void m_AddObject(std::unique_ptr<CPkcsObject> object);
    // Whether the container holds an object of the class with the attribute value.
    bool m_HoldsObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    // Logs the user out of the token: the PIN wiped, the private objects
    // dropped, the decoded file forgotten.  Under the token lock.
    void m_LogoutLocked();
    // Forgets the decoded file, which holds the PIN and the private keys.
    virtual void m_ForgetFile() = 0;

    std::string m_path;
    bool m_publicLoaded = false;
    bool m_privateLoaded = false;
    int m_alwaysPresent = 0;
    platform::FileRewriteLock m_fileLock;
    int m_fileHolds = 0;

private:
    // An outside change met by a file hold, for the next presence look.
    bool m_outsideChange = false;
    // The last presence look's answer was present, and when that look began
    // (platform::CoarseMonotonicNs); read without the token lock.
    std::atomic<bool> m_lookPresent{false};
    std::atomic<std::int64_t> m_lookTime{0};
};

// A PIN as the file codecs take it: its bytes and a closing zero byte.  A PIN
// that holds a zero byte of its own would be cut short there: CKR_PIN_INCORRECT.
CK_RV PinWithZero(const CByteBuffer& pin, CByteBuffer& out);

// The token's serial-number field from the file: its modification time in
// seconds since 1970 as ten digits, a zero byte and blanks; "0" and blanks when
// the file cannot be reached.  A file without its owner's write permission
// sets CKF_WRITE_PROTECTED in *flags.  CKR_BUFFER_TOO_SMALL for a field of 10
// bytes or less.
CK_RV SerialFromFileTime(const std::string& path, CK_UTF8CHAR* field, std::size_t size, CK_FLAGS* flags);
