// The provider's dialogs on the desktop window layer: the PIN dialog (typed PIN, or a
// wait while the user types it at the reader's PIN pad) and the token selection.
// Texts come through the language binding, with the provider's own English table.
#include "csp/PinDialog.h"

#include "csp/Csp.h"
#include "desktop/CodePage.h"
#include "desktop/LanguageLibrary.h"
#include "desktop/Pkcs11Library.h"
#include "desktop/ui/Dialog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Runs two modal dialogs whose result travels through End and DoModal back to the calling
// function. The PIN dialog ends with a CK_RV, the token dialog with a slot ID or -1. A typed PIN
// is checked on the dialog's own thread, while a PIN-pad login blocks on a worker thread that
// reports back by a posted message. Language texts are loaded on first use, so code that needs
// them goes through Text first.
const int kPinDialog = 201, kTokenDialog = 202, kPinPadDialog = 203;
const int kPrompt = 204, kPinEdit = 205, kTokenList = 206;
// Posted by the PIN-pad thread: the login ended with the CK_RV in wParam.
const UINT kLoginDone = WM_APP + 1;

// One PIN dialog at a time in the process.
std::mutex g_pinDialogLock;
std::once_flag g_languageOnce;

std::string Text(TextId id)
{
    std::call_once(g_languageOnce, [] { theLanguageLibrary.Load("Wenlo.dll"); });
    char buffer[512] = {};
    theLanguageLibrary.GetText(id, buffer, sizeof buffer);
    return buffer;
}

// Text is called only for its side effect: it makes sure the language library is loaded before
// BuildTitle uses it.
std::string Title(TextId id)
{
    Text(id);
    char buffer[512] = {};
    theLanguageLibrary.BuildTitle(id, buffer, sizeof buffer);
    return buffer;
}

// The pattern must hold as many %s as strings are passed. Results longer than 1023 characters are
// cut.
std::string Format(const std::string& pattern, const char* a, const char* b = nullptr)
{
    char out[1024];
    if (b)
        std::snprintf(out, sizeof out, pattern.c_str(), a, b);
    else
        std::snprintf(out, sizeof out, pattern.c_str(), a);
    return out;
}

// Tells whether the parent's title contains text 101, in which case the PIN dialog uses the plain
// caption instead of a built title. The empty check is needed because strstr finds an empty string
// in every title.
bool IsSuiteWindow(HWND window)
{
    if (!window)
        return false;
    char title[256] = {};
    GetWindowTextA(window, title, sizeof title);
    std::string edition = Text(101);
    return !edition.empty() && std::strstr(title, edition.c_str()) != nullptr;
}

// Picks one text for a wrong PIN, one for a locked PIN and a general one for everything else. It
// may run on the dialog's thread or on the PIN-pad thread.
void LoginFailedMessage(HWND owner, CK_RV rv)
{
    TextId id = rv == CKR_PIN_INCORRECT ? 4232 : rv == CKR_PIN_LOCKED ? 4233 : 4230;
    MessageBoxA(owner, Text(id).c_str(), nullptr, MB_SETFOREGROUND | MB_ICONWARNING);
}

// A non-null reader selects the PIN-pad form, which has no PIN field and starts its login by
// itself. That form ends only after the worker thread has reported its result.
class CPinDialog : public ui::CDialog {
public:
    CPinDialog(HWND parent, CK_SESSION_HANDLE session, const char* label, const char* reader, int operation)
        : CDialog(reader ? kPinPadDialog : kPinDialog, ProviderModule()), m_parent(parent), m_session(session),
          m_label(label), m_reader(reader ? reader : ""), m_pinPad(reader != nullptr), m_operation(operation)
    {
    }
    ~CPinDialog() override
    {
        if (m_icon)
            DestroyIcon(m_icon);
        if (m_font)
            DeleteObject(m_font);
        // Destroying a joinable std::thread terminates the process, so the worker is joined first.
        // Posting the result is its last step, so the wait is short.
        if (m_thread.joinable())
            m_thread.join();
    }

protected:
    BOOL OnInitDialog() override
    {
        m_icon = static_cast<HICON>(theLanguageLibrary.LoadLogoImage(120, IMAGE_ICON, 16, 16, 0));
        if (m_icon)
            SendMessageA(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
        m_font = ApplyDialogFont(Handle(), nullptr);
        // Captions follow the operation number: operation 0 uses text 4201, operation 2 uses 4203.
        TextId caption = static_cast<TextId>(4201 + m_operation);
        SetWindowTextA(Handle(), IsSuiteWindow(m_parent) ? Text(caption).c_str() : Title(caption).c_str());
        if (!m_pinPad)
            SetDlgItemTextA(Handle(), IDOK, Text(4210).c_str());
        SetDlgItemTextA(Handle(), IDCANCEL, Text(4211).c_str());
        std::string prompt =
            m_pinPad ? Format(Text(4221), m_label.c_str(), m_reader.c_str()) : Format(Text(4220), m_label.c_str());
        SetDlgItemTextA(Handle(), kPrompt, prompt.c_str());
        if (!m_pinPad)
            SendDlgItemMessageA(Handle(), kPinEdit, EM_LIMITTEXT, 255, 0);
        SetForegroundWindow(Handle());
        // Posted rather than called directly, so that initialization finishes before OnOK starts
        // the login at the reader.
        if (m_pinPad)
            PostMessageA(Handle(), WM_COMMAND, IDOK, 0);
        return TRUE;
    }

    void OnOK() override
    {
        if (m_pinPad) {
            // A finished thread stays joinable until it is joined, so a repeated OK cannot start a
            // second login.
            if (!m_thread.joinable()) {
                // The thread gets copies of the handles and does not touch the dialog object.
                HWND dialog = Handle();
                CK_SESSION_HANDLE session = m_session;
                // The login waits for the reader; the dialog's thread keeps pumping.
                m_thread = std::thread([dialog, session] {
                    // A null PIN of length 0 tells PKCS#11 to take the PIN through the protected
                    // authentication path.
                    CK_RV rv = thePkcs11Library.Login(session, CKU_USER, nullptr, 0);
                    // The message comes before the post, so the dialog stays open until the user
                    // has closed it.
                    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
                        LoginFailedMessage(dialog, rv);
                    PostMessageA(dialog, kLoginDone, static_cast<WPARAM>(rv), 0);
                });
            }
            return;
        }
        char typed[257] = {};
        HWND edit = GetDlgItem(Handle(), kPinEdit);
        GetWindowTextA(edit, typed, sizeof typed);
        // An empty field is reported as a wrong PIN without sending a login to the token.
        CK_RV rv = CKR_PIN_INCORRECT;
        if (typed[0]) {
            // Allows three UTF-8 bytes for each of up to 256 characters, plus the terminator.
            char utf8[3 * 256 + 1];
            if (ToUtf8(typed, utf8, sizeof utf8) > 0) {
                ui::CWaitCursor wait;
                rv = thePkcs11Library.Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(utf8),
                                            static_cast<CK_ULONG>(std::strlen(utf8)));
            } else {
                rv = CKR_GENERAL_ERROR;
            }
            SecureZeroMemory(utf8, sizeof utf8);
        }
        SecureZeroMemory(typed, sizeof typed);
        // The edit control does not keep the PIN either way.
        SetWindowTextA(edit, "");
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            End(CKR_OK);
            return;
        }
        // After a failure the dialog stays open with an empty field, so the user can try again.
        LoginFailedMessage(Handle(), rv);
        SetFocus(edit);
    }

    void OnCancel() override
    {
        if (m_pinPad) {
            // The login at the reader cannot be broken off from here.  A login that
            // ends while the message is up ends the dialog once it is closed.
            m_inMessage = true;
            MessageBoxA(Handle(), Format(Text(4235), m_reader.c_str()).c_str(), nullptr,
                        MB_SETFOREGROUND | MB_ICONWARNING);
            m_inMessage = false;
            // The message box pumps messages, so kLoginDone may have been handled meanwhile; its
            // stored result is used now.
            if (m_loginEnded)
                End(static_cast<INT_PTR>(m_loginResult));
            return;
        }
        SetDlgItemTextA(Handle(), kPinEdit, "");
        End(CKR_CANCEL);
    }

    bool OnUnmapped(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override
    {
        if (message == kLoginDone) {
            m_loginEnded = true;
            m_loginResult = static_cast<CK_RV>(wParam);
            if (!m_inMessage)
                End(static_cast<INT_PTR>(wParam));
            return true;
        }
        // Windows uses the low four bits of the command internally, so they are masked off: 0xF063
        // becomes 0xF060, which is SC_CLOSE. Closing the window thus follows the same rules as
        // Cancel.
        if ((message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) || message == WM_CLOSE) {
            OnCancel();
            result = 0;
            return true;
        }
        return false;
    }

private:
    HWND m_parent;
    CK_SESSION_HANDLE m_session;
    std::string m_label, m_reader;
    bool m_pinPad;
    int m_operation;
    HICON m_icon = nullptr;
    HFONT m_font = nullptr;
    // These three fields are used only on the dialog's thread; the worker reaches them through the
    // posted message, so they need no lock.
    bool m_inMessage = false;
    bool m_loginEnded = false;
    CK_RV m_loginResult = CKR_OK;
    std::thread m_thread;
};

// Each row carries its slot ID as item data, and that ID becomes the dialog's result. -1 stands
// for no token, no selection or cancel.
class CTokenDialog : public ui::CDialog {
public:
    CTokenDialog() : CDialog(kTokenDialog, ProviderModule()) {}
    ~CTokenDialog() override
    {
        if (m_font)
            DeleteObject(m_font);
    }

protected:
    BOOL OnInitDialog() override
    {
        char face[64];
        if (theLanguageLibrary.GetFontName(face, sizeof face) > 0)
            m_font = ApplyDialogFont(Handle(), face);
        SetWindowTextA(Handle(), Title(4200).c_str());
        SetDlgItemTextA(Handle(), IDOK, Text(4210).c_str());
        SetDlgItemTextA(Handle(), IDCANCEL, Text(4211).c_str());
        SetForegroundWindow(Handle());
        HWND list = GetDlgItem(Handle(), kTokenList);
        FillTokenList(list);
        SetListExtent(list);
        int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
        // With no token or just one there is nothing to choose, so the dialog ends during
        // initialization.
        if (count <= 0) {
            End(-1);
            return FALSE;
        }
        if (count == 1) {
            End(SendMessageA(list, LB_GETITEMDATA, 0, 0));
            return FALSE;
        }
        SendMessageA(list, LB_SETCURSEL, 0, 0);
        SetFocus(list);
        // FALSE keeps Windows from moving the focus away from the list, where it was just set.
        return FALSE;
    }
    void OnOK() override
    {
        HWND list = GetDlgItem(Handle(), kTokenList);
        LRESULT sel = SendMessageA(list, LB_GETCURSEL, 0, 0);
        End(sel == LB_ERR ? -1 : SendMessageA(list, LB_GETITEMDATA, sel, 0));
    }
    void OnCancel() override { End(-1); }

private:
    // Adds one row per distinct text. Slots from CRYPTO_TOKEN_SLOT upward and slots whose
    // information cannot be read are left out.
    static void FillTokenList(HWND list)
    {
        CK_SLOT_ID slots[64];
        CK_ULONG count = ListSlots(true, slots, 64);
        for (CK_ULONG i = 0; i < count; ++i) {
            if (slots[i] >= CRYPTO_TOKEN_SLOT)
                continue;
            CK_SLOT_INFO slot;
            CK_TOKEN_INFO token;
            if (thePkcs11Library.GetSlotInfo(slots[i], &slot) != CKR_OK ||
                thePkcs11Library.GetTokenInfo(slots[i], &token) != CKR_OK)
                continue;
            char label[33], desc[65];
            TrimmedText(label, token.label, 32);
            size_t n = std::strlen(label);
            // Drops a trailing part in parentheses and the blanks before it: "Card (A)" is cut to
            // "Card " and then to "Card". Slots that differ only in that part therefore get the
            // same text.
            if (n > 0 && label[n - 1] == ')') {
                char* open = std::strrchr(label, '(');
                if (open) {
                    *open = '\0';
                    for (n = std::strlen(label); n > 0 && label[n - 1] == ' ';)
                        label[--n] = '\0';
                }
            }
            TrimmedText(desc, slot.slotDescription, 64);
            std::string item = std::string(label) + " --- " + desc;
            while (!item.empty() && item.back() == ' ')
                item.pop_back();
            char ansi[512];
            if (ToAnsi(item.c_str(), ansi, sizeof ansi) == 0)
                continue;
            // When the text is already listed, the slot that came first keeps the row.
            if (SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(ansi)) != LB_ERR)
                continue;
            LRESULT at = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ansi));
            // The slot ID is stored at the index LB_ADDSTRING returned, because a sorted list may
            // insert the row anywhere.
            if (at >= 0)
                SendMessageA(list, LB_SETITEMDATA, at, static_cast<LPARAM>(slots[i]));
        }
    }
    static void SetListExtent(HWND list)
    {
        int count = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
        if (count <= 1)
            return;
        HDC dc = GetDC(list);
        // A new device context does not carry the list's font, so that font is selected before
        // measuring.
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(list, WM_GETFONT, 0, 0)));
        int widest = 0;
        for (int i = 0; i < count; ++i) {
            char text[512] = {};
            // LB_GETTEXT takes no buffer size, so the length is checked first and rows that would
            // not fit are skipped.
            if (SendMessageA(list, LB_GETTEXTLEN, i, 0) >= static_cast<LRESULT>(sizeof text))
                continue;
            SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
            SIZE size;
            if (GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &size) && size.cx > widest)
                widest = size.cx;
        }
        SelectObject(dc, old);
        ReleaseDC(list, dc);
        SendMessageA(list, LB_SETHORIZONTALEXTENT, widest + 5, 0);
    }

    HFONT m_font = nullptr;
};

} // namespace

// Blocks while another thread has a PIN dialog open. The dialog's result is the CK_RV itself,
// except that -1 is turned into CKR_GENERAL_ERROR.
CK_RV ShowPinDialog(HWND parent, CK_SESSION_HANDLE session, const char* label, const char* reader, int operation)
{
    std::lock_guard<std::mutex> lock(g_pinDialogLock);
    HCURSOR cursor = GetCursor();
    CPinDialog dialog(parent, session, label, reader, operation);
    INT_PTR result = dialog.DoModal(parent);
    SetCursor(cursor);
    if (parent)
        UpdateWindow(parent);
    if (result == -1)
        return CKR_GENERAL_ERROR;
    return static_cast<CK_RV>(result);
}

// Writes *slot only when a token was chosen; on FALSE it keeps its old value.
BOOL SelectToken(CK_SLOT_ID* slot, HWND parent)
{
    HCURSOR cursor = GetCursor();
    CTokenDialog dialog;
    INT_PTR result = dialog.DoModal(parent);
    SetCursor(cursor);
    if (result == -1)
        return FALSE;
    *slot = static_cast<CK_SLOT_ID>(result);
    return TRUE;
}
