/*
 * Ties Win32 dialog windows to C++ objects. Creating a dialog passes the object's address to the
 * dialog procedure, which stores it in the window at WM_INITDIALOG and uses it to route later
 * messages: first to the message map, then to the built-in OK and Cancel handling, last to
 * OnUnmapped. Control contents move through a data exchange object whose direction is chosen by
 * UpdateData; after its first failure the remaining steps do nothing. The rest are program-wide
 * helpers for the message loop, message boxes, file selection and image resources.
 */
#include "desktop/ui/Dialog.h"

#include <commctrl.h>
#include <commdlg.h>

#include <cerrno>
#include <cstdlib>

namespace ui {

namespace {

// Where a dialog window keeps its CDialog (DWLP_USER is the dialog's own slot).
CDialog* FromWindow(HWND hwnd) { return reinterpret_cast<CDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER)); }

// Messages whose dialog-procedure result is the value itself, not DWLP_MSGRESULT.
bool ReturnsDirectly(UINT message)
{
    switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
        return true;
    default:
        return false;
    }
}

bool IsEdit(HWND control)
{
    // A longer class name is cut to 15 characters, which still cannot equal "Edit". Window class
    // names ignore case, hence lstrcmpiA.
    char cls[16] = {};
    GetClassNameA(control, cls, sizeof cls);
    return lstrcmpiA(cls, "Edit") == 0;
}

} // namespace

// ---- data exchange ----------------------------------------------------------

HWND CDataExchange::Control(int id) const { return GetDlgItem(m_dialog.Handle(), id); }

// Marks the exchange as failed, which makes the later steps return at once and UpdateData return
// false. The focus is set after the message box has closed, as the box takes the focus while it is
// open. In an edit the whole text is selected, so typing replaces it.
void CDataExchange::Fail(int id, const std::string& message)
{
    m_failed = true;
    HWND control = Control(id);
    if (!message.empty())
        ShowMessage(m_dialog.Handle(), message, "", MB_OK | MB_ICONWARNING);
    if (control != nullptr) {
        SetFocus(control);
        if (IsEdit(control))
            SendMessageA(control, EM_SETSEL, 0, -1);
    }
}

void CDataExchange::Text(int id, std::string& value, int maxChars)
{
    if (m_failed)
        return;
    CWindow control(Control(id));
    if (m_saving) {
        value = control.GetText();
        return;
    }
    // The limit binds what the user types, not text set by the program, so a longer value is still
    // shown in full.
    if (maxChars > 0)
        SendMessageA(control.Handle(), EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0);
    control.SetText(value);
}

// With a range of 1 to 100, " 42 " gives 42, while "", "42x" and "101" fail. On failure value
// keeps its old content.
void CDataExchange::Int(int id, int& value, int min, int max, const std::string& message)
{
    if (m_failed)
        return;
    CWindow control(Control(id));
    if (!m_saving) {
        control.SetText(std::to_string(value));
        return;
    }
    std::string text = control.GetText();
    const char* begin = text.c_str();
    // Leading spaces are skipped by hand so that a field of spaces only is recognised as empty by
    // the test below.
    while (*begin == ' ')
        ++begin;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // reject a good number. The check is needed because long has 32 bits on Windows: "3000000000"
    // comes back as 2147483647, which would pass when max is that large.
    errno = 0;
    long parsed = std::strtol(begin, &end, 10);
    while (end != nullptr && *end == ' ')
        ++end;
    if (*begin == '\0' || end == nullptr || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
        Fail(id, message);
        return;
    }
    value = static_cast<int>(parsed);
}

// Works one way only: loading never shows the value but wipes it and empties the edit. Saving
// empties the edit too, so if a later field fails the user has to type the secret again.
void CDataExchange::Secret(int id, platform::SecureBytes& value, int maxChars)
{
    if (m_failed)
        return;
    CEdit control(Control(id));
    if (!m_saving) {
        platform::SecureFill(value);
        value.clear();
        if (maxChars > 0)
            control.LimitText(maxChars);
        control.Clear();
        return;
    }
    // Read into a wiping buffer of the edit's room, then empty the edit.
    int length = GetWindowTextLengthA(control.Handle());
    // One byte more than the text, for the terminator that GetWindowTextA writes.
    platform::SecureBytes buffer(static_cast<size_t>(length) + 1, 0);
    int got = GetWindowTextA(control.Handle(), reinterpret_cast<char*>(buffer.data()), length + 1);
    platform::SecureFill(value);
    // Takes the count actually copied, since the length asked for before may be larger than the
    // text. The terminator is not part of the value, and a failed read gives an empty one.
    value.assign(buffer.begin(), buffer.begin() + (got > 0 ? got : 0));
    platform::SecureFill(buffer);
    control.Clear();
}

void CDataExchange::Check(int id, bool& value)
{
    if (m_failed)
        return;
    CButton control(Control(id));
    if (m_saving)
        value = control.IsChecked();
    else
        control.SetChecked(value);
}

// The buttons need consecutive ids, and index counts from first. With ids 200 to 203 and 202
// checked, index is 2; with none checked it is -1.
void CDataExchange::Radio(int first, int last, int& index)
{
    if (m_failed)
        return;
    if (m_saving) {
        index = -1;
        for (int id = first; id <= last; ++id)
            if (IsDlgButtonChecked(m_dialog.Handle(), id) == BST_CHECKED) {
                index = id - first;
                break;
            }
        return;
    }
    // A negative index means no choice, and the loop below then clears each button of the group.
    CheckRadioButton(m_dialog.Handle(), first, last, index >= 0 ? first + index : 0);
    if (index < 0)
        for (int id = first; id <= last; ++id)
            CheckDlgButton(m_dialog.Handle(), id, BST_UNCHECKED);
}

// Shared by the combo box and the list box, which only need matching Selection and Select methods.
template <class List>
void CDataExchange::Selection(int id, int& index)
{
    if (m_failed)
        return;
    List control(Control(id));
    if (m_saving)
        index = control.Selection();
    else
        control.Select(index);
}

void CDataExchange::ComboIndex(int id, int& index) { Selection<CComboBox>(id, index); }

void CDataExchange::ListIndex(int id, int& index) { Selection<CListBox>(id, index); }

// ---- dialog -----------------------------------------------------------------

CDialog::CDialog(int templateId, HINSTANCE instance)
    : m_templateId(templateId), m_instance(instance != nullptr ? instance : GetModuleHandleA(nullptr))
{
}

// A modal window is left alone, because its lifetime belongs to DialogBoxParamA.
CDialog::~CDialog()
{
    if (m_hWnd != nullptr && !m_modal)
        DestroyWindow(m_hWnd);
}

INT_PTR CDialog::DoModal(HWND owner)
{
    // Set before the call because the dialog runs inside it: End looks at this flag to choose
    // between EndDialog and DestroyWindow, and may be called as early as OnInitDialog.
    m_modal = true;
    m_result =
        DialogBoxParamA(m_instance, MAKEINTRESOURCEA(m_templateId), owner, DialogProc, reinterpret_cast<LPARAM>(this));
    m_modal = false;
    // The value given to End, or -1 when the dialog could not be created.
    return m_result;
}

bool CDialog::Create(HWND owner)
{
    m_modal = false;
    HWND hwnd = CreateDialogParamA(m_instance, MAKEINTRESOURCEA(m_templateId), owner, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    if (hwnd == nullptr)
        return false;
    // Makes the window visible even if its template lacks WS_VISIBLE. CreateChild leaves this to
    // the template or the caller.
    ShowWindow(hwnd, SW_SHOW);
    return true;
}

bool CDialog::CreateChild(HWND parent)
{
    m_modal = false;
    return CreateDialogParamA(m_instance, MAKEINTRESOURCEA(m_templateId), parent, DialogProc,
                              reinterpret_cast<LPARAM>(this)) != nullptr;
}

void CDialog::Destroy()
{
    if (m_hWnd != nullptr && !m_modal)
        DestroyWindow(m_hWnd);
}

// The result is stored first, because DestroyWindow delivers WM_NCDESTROY, and with it
// OnDestroyed, before it returns. EndDialog only marks the dialog; the window goes after the
// dialog procedure has returned.
void CDialog::End(INT_PTR result)
{
    m_result = result;
    if (m_modal)
        EndDialog(m_hWnd, result);
    else
        DestroyWindow(m_hWnd);
}

bool CDialog::UpdateData(bool saving)
{
    CDataExchange dx(*this, saving);
    bool wasLoading = m_loading;
    // Filling controls makes them send WM_COMMAND notifications such as EN_CHANGE. While this flag
    // is set Dispatch drops them, so handlers do not take the program's own changes for user
    // input. The former value is put back afterwards, which allows nested calls.
    m_loading = !saving;
    DoDataExchange(dx);
    m_loading = wasLoading;
    return !dx.Failed();
}

// A null icon leaves that size as it is. The window does not take ownership, so the icons must
// outlive it.
void CDialog::SetIcons(HICON small, HICON big) const
{
    if (small != nullptr)
        Send(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big != nullptr)
        Send(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(false);
    // TRUE lets the system focus the first control; an override that sets the focus itself returns
    // FALSE.
    return TRUE;
}

// The dialog stays open when a field fails its check.
void CDialog::OnOK()
{
    if (UpdateData(true))
        End(IDOK);
}

void CDialog::OnCancel() { End(IDCANCEL); }

void CDialog::Attach(HWND hwnd)
{
    m_hWnd = hwnd;
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(this));
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CDialog*>(lParam);
        self->Attach(hwnd);
        return self->Dispatch(message, wParam, lParam);
    }
    // Some messages, WM_SETFONT for one, arrive before WM_INITDIALOG, when no object is stored
    // yet. They are left to the default handling.
    CDialog* self = FromWindow(hwnd);
    if (self == nullptr)
        return FALSE;
    return self->Dispatch(message, wParam, lParam);
}

// Searches the map in order and runs the first entry that fits, so a specific entry has to stand
// before a range that includes its id. Returns false when none fits. Command handlers have no
// return value, and result stays as the caller set it.
bool CDialog::Dispatch(const MessageMap& map, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    UINT id = 0, code = 0;
    NMHDR* header = nullptr;
    if (message == WM_COMMAND) {
        // The low word is the control id and the high word the notification: 0x03000065 is id 101
        // with code 0x0300, which is EN_CHANGE.
        id = LOWORD(wParam);
        code = HIWORD(wParam);
        // An accelerator (code 1, no control) is the command its key stands for.
        if (code == 1 && lParam == 0)
            code = BN_CLICKED;
    } else if (message == WM_NOTIFY) {
        header = reinterpret_cast<NMHDR*>(lParam);
        id = static_cast<UINT>(header->idFrom);
        code = header->code;
    }
    for (size_t i = 0; i < map.count; ++i) {
        const MessageEntry& e = map.entries[i];
        if (e.message != message)
            continue;
        switch (e.kind) {
        case MessageKind::Message:
            result = (this->*e.handler)(wParam, lParam);
            return true;
        case MessageKind::Command:
        case MessageKind::CommandRange:
        case MessageKind::Notify:
            // Both ends of the range belong to it. The continue goes on with the next map entry,
            // as several entries may share one message.
            if (id < e.first || id > e.last || code != e.code)
                continue;
            if (e.kind == MessageKind::Command)
                (this->*e.command)();
            else if (e.kind == MessageKind::CommandRange)
                (this->*e.commandRange)(id);
            else
                result = (this->*e.notify)(header);
            return true;
        }
    }
    return false;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Bypasses the map, because the return value is the focus answer and not a handled flag.
    if (message == WM_INITDIALOG)
        return OnInitDialog();

    LRESULT result = 0;
    if (m_loading && message == WM_COMMAND)
        return FALSE;
    bool handled = Dispatch(GetMessageMap(), message, wParam, lParam, result);
    // Reached only when the map has no entry for the command, so a dialog can replace either
    // button. The accelerator form is tested again, as the map search changed only its own copy of
    // the code. Enter and Escape arrive here as IDOK and IDCANCEL through IsDialogMessageA.
    if (!handled && message == WM_COMMAND && (HIWORD(wParam) == BN_CLICKED || (HIWORD(wParam) == 1 && lParam == 0))) {
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            handled = true;
        } else if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            handled = true;
        }
    }
    if (!handled)
        handled = OnUnmapped(message, wParam, lParam, result);
    // The last message a window gets. The link is cut in both directions after the handlers have
    // run and before OnDestroyed, which therefore sees a null handle.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(m_hWnd, DWLP_USER, 0);
        m_hWnd = nullptr;
        OnDestroyed();
        return FALSE;
    }
    if (!handled)
        return FALSE;
    if (ReturnsDirectly(message))
        return static_cast<INT_PTR>(result);
    // For other messages the return value only says "handled", and the actual result is left in
    // the window for the system to pick up.
    SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// ---- program-wide helpers ---------------------------------------------------

int RunMessageLoop()
{
    MSG msg;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // The message may be for a control or a child dialog, so the top-level window is looked
        // up. If it belongs to a CDialog, IsDialogMessageA handles Tab, Enter and Escape; a
        // message it took must not be dispatched again.
        HWND root = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (root != nullptr && FromWindow(root) != nullptr && IsDialogMessageA(root, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}

// Has to run before a dialog with such controls is created, since creation fails for a window
// class that is not registered.
void InitControls()
{
    INITCOMMONCONTROLSEX init = {sizeof init, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES | ICC_TAB_CLASSES |
                                                  ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&init);
}

int ShowMessage(HWND owner, const std::string& text, const std::string& caption, UINT flags)
{
    // A null caption makes the system show its default title.
    return MessageBoxA(owner, text.c_str(), caption.empty() ? nullptr : caption.c_str(), flags);
}

// path is both the proposed name and the result. It stays unchanged when the user cancels or the
// dialog fails; both give false.
bool ChooseFile(HWND owner, const FileChoice& choice, std::string& path)
{
    // The filter is pairs of zero-terminated texts, ended by an empty one.
    std::string filter;
    if (!choice.filterText.empty()) {
        // "Text" with "*.txt" becomes "Text\0*.txt\0\0". The string keeps its inner zeros, so
        // c_str() hands over the whole list.
        filter = choice.filterText;
        filter.push_back('\0');
        filter += choice.filterPattern;
        filter.push_back('\0');
        filter.push_back('\0');
    }
    size_t room = choice.room > 0 ? static_cast<size_t>(choice.room) : MAX_PATH;
    std::string buffer(room + 1, '\0');
    // A proposed path that does not fit is dropped, and the dialog starts with an empty name.
    if (path.size() < room)
        buffer.replace(0, path.size(), path);
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(room);
    ofn.lpstrInitialDir = choice.initialFolder.empty() ? nullptr : choice.initialFolder.c_str();
    ofn.lpstrTitle = choice.title.empty() ? nullptr : choice.title.c_str();
    ofn.lpstrDefExt = choice.defaultExtension.empty() ? nullptr : choice.defaultExtension.c_str();
    // OFN_NOCHANGEDIR keeps browsing from changing the current folder of the process, on which
    // relative paths depend.
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER;
    if (choice.mustExist)
        ofn.Flags |= OFN_FILEMUSTEXIST;
    if (choice.askOverwrite)
        ofn.Flags |= OFN_OVERWRITEPROMPT;
    BOOL chosen = choice.save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    if (!chosen)
        return false;
    // Copies up to the first zero, which leaves out the unused rest of the buffer.
    path.assign(buffer.c_str());
    return true;
}

// Loaded without LR_SHARED, so the caller owns the icon and releases it with DestroyIcon. Null
// when the resource is missing.
HICON LoadIconImage(HINSTANCE instance, int id, int size)
{
    return static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The zero sizes keep the bitmap's own dimensions. The caller releases it with DeleteObject.
HBITMAP LoadBitmapImage(HINSTANCE instance, int id)
{
    return static_cast<HBITMAP>(LoadImageA(instance, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

} // namespace ui
