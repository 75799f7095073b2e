// Dialogs from resource templates (compiled by windres), with a message map and
// data exchange between members and controls.
//
//   class CGreetDlg : public ui::CDialog {
//     public:
//       CGreetDlg() : CDialog(IDD_GREET) {}
//       std::string name;
//     protected:
//       void DoDataExchange(ui::CDataExchange& dx) override { dx.Text(IDC_NAME, name, 32); }
//       ui::MessageMap GetMessageMap() const override;  // see MessageMap.h
//     private:
//       void OnGreet();
//   };
//   CGreetDlg dlg;  dlg.name = "World";
//   if (dlg.DoModal(owner) == IDOK) use(dlg.name);
//
// Modal: DoModal runs the dialog and answers the value given to End (IDOK, IDCANCEL
// or the handler's own), or -1 when the template cannot be made into a window.
// Modeless: Create shows it and returns; the program's message loop passes messages
// through ui::RunMessageLoop (or IsDialogMessage itself).  Child: CreateChild makes a
// page inside another window (template style WS_CHILD).
//
// Defaults: WM_INITDIALOG runs OnInitDialog, which loads the members into the
// controls; IDOK runs OnOK, which stores the controls into the members and ends
// with IDOK when that succeeds; IDCANCEL runs OnCancel, which ends with IDCANCEL.
#pragma once

#include <windows.h>

#include <string>

#include "desktop/ui/MessageMap.h"
#include "desktop/ui/Window.h"
#include "platform/SecureMemory.h"

namespace ui {

class CDialog;

// One pass of data exchange: loading members into the controls (IsSaving false) or
// storing the controls into the members (IsSaving true).  The first field that
// does not validate shows its message, gets the focus and stops the store.
class CDataExchange {
public:
    CDataExchange(CDialog& dialog, bool saving) : m_dialog(dialog), m_saving(saving) {}
    bool IsSaving() const { return m_saving; }
    bool Failed() const { return m_failed; }

    // Edit or static text; `maxChars` (0: none) limits what the edit takes.
    void Text(int id, std::string& value, int maxChars = 0);
    // A whole number in [min, max]; `message` is shown when the text is not one.
    void Int(int id, int& value, int min, int max, const std::string& message);
    // A secret (PIN): stored into a wiping buffer and the edit emptied; never loaded
    // back (loading only empties the edit).  The buffer has no terminating zero.
    void Secret(int id, platform::SecureBytes& value, int maxChars);
    void Check(int id, bool& value);
    // The checked button of the radio group first..last as 0, 1, ...; -1 none.
    void Radio(int first, int last, int& index);
    // The selected item of a combo box or list box; -1 none.
    void ComboIndex(int id, int& index);
    void ListIndex(int id, int& index);

    // Marks the exchange failed at control `id`: the message (when not empty) is
    // shown, the control gets the focus and an edit's text is selected.
    void Fail(int id, const std::string& message);

private:
    HWND Control(int id) const;
    template <class List>
    void Selection(int id, int& index);

    CDialog& m_dialog;
    bool m_saving;
    bool m_failed = false;
};

class CDialog : public CWindow {
public:
    explicit CDialog(int templateId, HINSTANCE instance = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    INT_PTR DoModal(HWND owner = nullptr);
    bool Create(HWND owner = nullptr); // modeless, shown
    bool CreateChild(HWND parent);     // a page inside `parent`, hidden
    void Destroy();                    // a modeless or child dialog
    // Ends a modal dialog with `result`, or destroys a modeless one (the result is
    // kept for Result()).
    void End(INT_PTR result);
    INT_PTR Result() const { return m_result; }
    int TemplateId() const { return m_templateId; }

    // Data exchange: saving = true stores the controls into the members.  While
    // the members are loaded into the controls, the controls' WM_COMMAND
    // notifications (EN_CHANGE of a text set) do not reach the message map.
    bool UpdateData(bool saving);

    // Small and big window icons (owned by the caller).
    void SetIcons(HICON small, HICON big) const;

protected:
    virtual void DoDataExchange(CDataExchange& dx) {}
    // Answers whether the system should set the focus (TRUE as WM_INITDIALOG's result).
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // After the window has gone (WM_NCDESTROY).
    virtual void OnDestroyed() {}
    virtual MessageMap GetMessageMap() const { return {}; }
    // Messages no map entry took; answers whether it handled the message.
    virtual bool OnUnmapped(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) { return false; }

    HINSTANCE Instance() const { return m_instance; }
    bool IsModal() const { return m_modal; }

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Called by the dialog procedures once the window exists.
    void Attach(HWND hwnd);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

private:
    bool Dispatch(const MessageMap& map, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    int m_templateId;
    HINSTANCE m_instance;
    bool m_modal = false;
    bool m_loading = false;
    INT_PTR m_result = 0;
};

// Runs the thread's message loop with IsDialogMessage for every modeless dialog
// until WM_QUIT; answers the quit code.
int RunMessageLoop();

// Registers the common controls used in the templates (list view, tree,
// progress, tabs); call once before the first dialog.
void InitControls();

// Shows the wait cursor while it lives (around a long PKCS#11 call).
class CWaitCursor {
public:
    CWaitCursor() : m_old(SetCursor(LoadCursorA(nullptr, MAKEINTRESOURCEA(32514)))) {} // IDC_WAIT
    ~CWaitCursor() { SetCursor(m_old); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    HCURSOR m_old;
};

// The system's open and save dialogs.
struct FileChoice {
    bool save = false;         // a save dialog, else an open dialog
    bool mustExist = false;    // open: the file must exist
    bool askOverwrite = false; // save: ask before replacing a file
    std::string title;         // empty: the system's "Open" or "Save As"
    std::string filterText;    // the filter's description; empty: no filter
    std::string filterPattern; // "*.crt;*.cer"
    std::string defaultExtension;
    std::string initialFolder;
    int room = MAX_PATH; // characters the chosen path may have
};
// Answers false when the user cancels (or the path does not fit `room`); `path`
// holds the chosen file then, and on entry the name shown first.
bool ChooseFile(HWND owner, const FileChoice& choice, std::string& path);

// A message box with the owner's thread as the place to return to.
int ShowMessage(HWND owner, const std::string& text, const std::string& caption, UINT flags);

// Icons and bitmaps of a module's resources; LoadIconImage at the size given
// (16 for a small icon, 32 for a big one), LoadBitmapImage at its own size.
HICON LoadIconImage(HINSTANCE instance, int id, int size);
HBITMAP LoadBitmapImage(HINSTANCE instance, int id);

} // namespace ui
