// dialog_driver: drives another program's windows for the desktop tests, the way
// a user would, and prints what it reads as plain text for the test to check.
//
//   dialog_driver [-d DESKTOP] [-t SECONDS] COMMAND [ARGS] [COMMAND [ARGS]]...
//
// -d DESKTOP  look on the Wine desktop of that name (the one `wine explorer
//             /desktop=DESKTOP,1024x768 prog.exe` made; scripts/wine-rig.sh's
//             wine_desktop_start); without it the process's own desktop.
// -t SECONDS  how long `find`, `findclass` and `gone` wait (default 10).
//
// The commands run in order against the current window, chosen by `find` or
// `findclass`.  Controls are named by their numeric id (decimal or 0x...), looked
// for among all the window's descendants (so the pages of a property sheet too).
// Output is UTF-8, one value a line, nothing else.  The first command that fails
// prints "dialog_driver: <why>" on stderr and ends the run with exit code 1;
// a bad command line gives 2.
//
//   find TITLE          wait for a visible top-level window titled TITLE and make it
//                       current; "*part*" matches a title that contains "part"
//   findclass CLASS TITLE   the same for window class CLASS ("#32770": dialogs and
//                       message boxes); TITLE "*" takes any title
//   title               print the current window's title
//   owner               print the title of the current window's owner (an empty line
//                       when it has none)
//   get ID              print control ID's text (WM_GETTEXT); a message box's text
//                       is control 65535
//   set ID TEXT         set control ID's text (WM_SETTEXT)
//   click ID            click button ID (BM_CLICK); returns at once when the click
//                       opened a modal window (a message box, another dialog)
//   check ID            print a check box's or radio button's state: 0, 1 checked, 2
//   enabled ID          print 1 when control ID is enabled, else 0
//   visible ID          print 1 when control ID is visible, else 0
//   waitget ID TEXT     wait until control ID's text is TEXT (a page that fills itself
//                       from a timer or a thread)
//   items ID            print the items of list box, combo box, list view or tree ID,
//                       one a line (a list view's columns joined by a tab; a tree's
//                       items depth first, each indented by one tab per level)
//   selected ID         print the index of the selected item of ID (-1: none)
//   select ID INDEX     select item INDEX of list box or combo box ID and tell its
//                       parent (LBN_SELCHANGE, CBN_SELCHANGE)
//   tab ID INDEX        click tab INDEX of tab control ID (the mouse messages of a
//                       click, so the parent may refuse, as a property sheet does
//                       when the page does not validate; returns at once when that
//                       opened a message box); a property sheet's tab control is
//                       12320, its Apply button 12321
//   notify ID CODE      send control ID's parent WM_COMMAND with notification CODE
//                       (for example 512, EN_KILLFOCUS, as if the focus left an edit)
//   command ID          send the current window WM_COMMAND ID as a menu choice
//                       (returns at once when that opened a modal window)
//   controls            print the current window's controls, one a line: id, class
//                       and text joined by tabs (for writing a test)
//   close               post WM_CLOSE to the current window
//   gone                wait until the current window has gone
//   kill                end the process that owns the current window (clean-up)
//   sleep MS            wait MS milliseconds
//
// The system's open and save dialogs (titles "Open" and "Save As"): the file name
// is control 1148, the OK button 1.
//
// Example (the sample dialog's test):
//   dialog_driver -d sample find "Window Layer Sample" set 1001 World click 1004 get 1005
#include <windows.h>

#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const UINT kMessageTimeout = 3000; // ms for one message to the other program
const UINT kModalTimeout = 1000;   // ms after which a click counts as having opened a modal window

int g_waitSeconds = 10;
HWND g_window = nullptr;
std::wstring g_desktop;

struct Failure {
    std::wstring why;
};

[[noreturn]] void Fail(const std::wstring& why) { throw Failure{why}; }

void WriteUtf8(const std::wstring& text, FILE* to)
{
    if (!text.empty()) {
        int n =
            WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), to);
    }
    std::fputc('\n', to);
    std::fflush(to);
}

void Print(const std::wstring& line) { WriteUtf8(line, stdout); }

// Sends a message and fails when the other program does not answer in time.
LRESULT SendOrFail(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, kMessageTimeout, &result))
        Fail(L"the window does not answer (message " + std::to_wstring(message) + L")");
    return static_cast<LRESULT>(result);
}

void UseDesktop()
{
    if (g_desktop.empty())
        return;
    // The desktop appears when its explorer has started.
    for (int waited = 0;; waited += 100) {
        HDESK desk = OpenDesktopW(g_desktop.c_str(), 0, FALSE, GENERIC_ALL);
        if (desk != nullptr) {
            if (!SetThreadDesktop(desk))
                Fail(L"cannot use desktop " + g_desktop);
            g_desktop.clear();
            return;
        }
        if (waited >= g_waitSeconds * 1000)
            Fail(L"no desktop " + g_desktop);
        Sleep(100);
    }
}

std::wstring WindowText(HWND hwnd)
{
    // WM_GETTEXT through a time-out: GetWindowText of another process's control
    // does not ask the control.
    LRESULT length = SendOrFail(hwnd, WM_GETTEXTLENGTH, 0, 0);
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT got = SendOrFail(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
    return std::wstring(buffer.data(), static_cast<size_t>(got > 0 ? got : 0));
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

bool TitleMatches(const std::wstring& title, const std::wstring& pattern)
{
    if (pattern == L"*")
        return true;
    if (pattern.size() >= 2 && pattern.front() == L'*' && pattern.back() == L'*')
        return title.find(pattern.substr(1, pattern.size() - 2)) != std::wstring::npos;
    return title == pattern;
}

struct FindRequest {
    const std::wstring* cls;
    const std::wstring* title;
    HWND found;
};

BOOL CALLBACK FindTopLevel(HWND hwnd, LPARAM param)
{
    auto* request = reinterpret_cast<FindRequest*>(param);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    if (request->cls != nullptr && _wcsicmp(ClassOf(hwnd).c_str(), request->cls->c_str()) != 0)
        return TRUE;
    wchar_t title[512] = {};
    GetWindowTextW(hwnd, title, 512);
    if (!TitleMatches(title, *request->title))
        return TRUE;
    request->found = hwnd;
    return FALSE;
}

void FindWindowOrFail(const std::wstring* cls, const std::wstring& title)
{
    UseDesktop();
    for (int waited = 0;; waited += 100) {
        FindRequest request{cls, &title, nullptr};
        EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&request));
        if (request.found != nullptr) {
            g_window = request.found;
            return;
        }
        if (waited >= g_waitSeconds * 1000)
            Fail(L"no window titled \"" + title + L"\"" + (cls != nullptr ? L" of class " + *cls : L""));
        Sleep(100);
    }
}

HWND Current()
{
    if (g_window == nullptr)
        Fail(L"no current window (find one first)");
    if (!IsWindow(g_window))
        Fail(L"the current window has gone");
    return g_window;
}

struct ControlRequest {
    int id;
    HWND visible;
    HWND any;
};

BOOL CALLBACK FindControl(HWND hwnd, LPARAM param)
{
    auto* request = reinterpret_cast<ControlRequest*>(param);
    if (GetDlgCtrlID(hwnd) != request->id)
        return TRUE;
    if (request->any == nullptr)
        request->any = hwnd;
    if (IsWindowVisible(hwnd)) {
        request->visible = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Control `id` of the current window: a visible child of its own first (the
// system's file dialog has a list view with the OK button's id inside another
// control), then a visible descendant (property sheets keep their other pages
// hidden), else any.
HWND Control(int id)
{
    HWND window = Current();
    HWND child = GetDlgItem(window, id);
    if (child != nullptr && IsWindowVisible(child))
        return child;
    ControlRequest request{id, nullptr, nullptr};
    EnumChildWindows(window, FindControl, reinterpret_cast<LPARAM>(&request));
    HWND control = request.visible != nullptr ? request.visible : request.any;
    if (control == nullptr)
        Fail(L"no control " + std::to_wstring(id));
    return control;
}

int Number(const std::wstring& text)
{
    wchar_t* end = nullptr;
    long value = std::wcstol(text.c_str(), &end, 0);
    if (text.empty() || *end != L'\0')
        Fail(L"not a number: " + text);
    return static_cast<int>(value);
}

bool ClassIs(HWND hwnd, const wchar_t* name) { return _wcsicmp(ClassOf(hwnd).c_str(), name) == 0; }

// Memory in the other process for the list view's item requests.
class RemoteBuffer {
public:
    RemoteBuffer(HWND hwnd, size_t size) : m_size(size)
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        m_process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (m_process == nullptr)
            Fail(L"cannot open the window's process");
        m_memory = VirtualAllocEx(m_process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (m_memory == nullptr)
            Fail(L"cannot reach the window's process memory");
    }
    ~RemoteBuffer()
    {
        if (m_memory != nullptr)
            VirtualFreeEx(m_process, m_memory, 0, MEM_RELEASE);
        if (m_process != nullptr)
            CloseHandle(m_process);
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    char* Address() const { return static_cast<char*>(m_memory); }
    void Write(size_t offset, const void* data, size_t size) const
    {
        if (!WriteProcessMemory(m_process, Address() + offset, data, size, nullptr))
            Fail(L"cannot write the window's process memory");
    }
    void Read(size_t offset, void* data, size_t size) const
    {
        if (!ReadProcessMemory(m_process, Address() + offset, data, size, nullptr))
            Fail(L"cannot read the window's process memory");
    }

private:
    size_t m_size;
    HANDLE m_process = nullptr;
    void* m_memory = nullptr;
};

std::wstring ListViewCell(HWND list, const RemoteBuffer& remote, int row, int column)
{
    const size_t textOffset = 512;
    const int room = 2048;
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = reinterpret_cast<wchar_t*>(remote.Address() + textOffset);
    item.cchTextMax = room;
    remote.Write(0, &item, sizeof item);
    LRESULT got =
        SendOrFail(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote.Address()));
    if (got <= 0)
        return {};
    std::vector<wchar_t> text(static_cast<size_t>(got), L'\0');
    remote.Read(textOffset, text.data(), text.size() * sizeof(wchar_t));
    return std::wstring(text.data(), text.size());
}

void PrintTree(HWND tree);

void PrintItems(HWND control)
{
    if (ClassIs(control, L"ListBox") || ClassIs(control, L"ComboBox") || ClassIs(control, L"ComboLBox")) {
        bool combo = !ClassIs(control, L"ListBox") && !ClassIs(control, L"ComboLBox");
        UINT countMsg = combo ? CB_GETCOUNT : LB_GETCOUNT;
        UINT lengthMsg = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
        UINT textMsg = combo ? CB_GETLBTEXT : LB_GETTEXT;
        LRESULT count = SendOrFail(control, countMsg, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            LRESULT length = SendOrFail(control, lengthMsg, static_cast<WPARAM>(i), 0);
            if (length < 0)
                Fail(L"cannot read item " + std::to_wstring(i));
            std::vector<wchar_t> text(static_cast<size_t>(length) + 1, L'\0');
            LRESULT got = SendOrFail(control, textMsg, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
            Print(std::wstring(text.data(), static_cast<size_t>(got > 0 ? got : 0)));
        }
        return;
    }
    if (ClassIs(control, WC_LISTVIEWW)) {
        LRESULT rows = SendOrFail(control, LVM_GETITEMCOUNT, 0, 0);
        HWND header = reinterpret_cast<HWND>(SendOrFail(control, LVM_GETHEADER, 0, 0));
        LRESULT columns = header != nullptr ? SendOrFail(header, HDM_GETITEMCOUNT, 0, 0) : 1;
        if (columns < 1)
            columns = 1;
        RemoteBuffer remote(control, 512 + 2048 * sizeof(wchar_t));
        for (LRESULT r = 0; r < rows; ++r) {
            std::wstring line;
            for (LRESULT c = 0; c < columns; ++c) {
                if (c > 0)
                    line += L'\t';
                line += ListViewCell(control, remote, static_cast<int>(r), static_cast<int>(c));
            }
            Print(line);
        }
        return;
    }
    if (ClassIs(control, WC_TREEVIEWW)) {
        PrintTree(control);
        return;
    }
    Fail(L"control " + std::to_wstring(GetDlgCtrlID(control)) + L" is a " + ClassOf(control) + L", not a list");
}

void PrintTree(HWND tree)
{
    const size_t textOffset = 256;
    const int room = 1024;
    RemoteBuffer remote(tree, textOffset + room * sizeof(wchar_t));
    auto next = [&](HTREEITEM item, UINT how) {
        return reinterpret_cast<HTREEITEM>(SendOrFail(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
    };
    auto text = [&](HTREEITEM item) {
        TVITEMW tv = {};
        tv.mask = TVIF_TEXT | TVIF_HANDLE;
        tv.hItem = item;
        tv.pszText = reinterpret_cast<wchar_t*>(remote.Address() + textOffset);
        tv.cchTextMax = room;
        remote.Write(0, &tv, sizeof tv);
        if (!SendOrFail(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote.Address())))
            return std::wstring();
        std::vector<wchar_t> buffer(room, L'\0');
        remote.Read(textOffset, buffer.data(), buffer.size() * sizeof(wchar_t));
        buffer.back() = L'\0';
        return std::wstring(buffer.data());
    };
    // Depth first without recursion: the path of items from the root level down.
    std::vector<HTREEITEM> path{next(nullptr, TVGN_ROOT)};
    while (!path.empty()) {
        HTREEITEM item = path.back();
        if (item == nullptr) {
            path.pop_back();
            if (!path.empty())
                path.back() = next(path.back(), TVGN_NEXT);
            continue;
        }
        Print(std::wstring(path.size() - 1, L'\t') + text(item));
        path.push_back(next(item, TVGN_CHILD));
    }
}

BOOL CALLBACK PrintControl(HWND hwnd, LPARAM)
{
    wchar_t text[256] = {};
    DWORD_PTR got = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, kMessageTimeout, &got);
    text[255] = L'\0';
    Print(std::to_wstring(GetDlgCtrlID(hwnd)) + L"\t" + ClassOf(hwnd) + L"\t" + text);
    return TRUE;
}

int Selected(HWND control)
{
    if (ClassIs(control, L"ListBox"))
        return static_cast<int>(SendOrFail(control, LB_GETCURSEL, 0, 0));
    if (ClassIs(control, L"ComboBox"))
        return static_cast<int>(SendOrFail(control, CB_GETCURSEL, 0, 0));
    if (ClassIs(control, WC_LISTVIEWW))
        return static_cast<int>(SendOrFail(control, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (ClassIs(control, WC_TABCONTROLW))
        return static_cast<int>(SendOrFail(control, TCM_GETCURSEL, 0, 0));
    Fail(L"control " + std::to_wstring(GetDlgCtrlID(control)) + L" has no selection");
}

void Select(HWND control, int index)
{
    int id = GetDlgCtrlID(control);
    HWND parent = GetParent(control);
    if (ClassIs(control, L"ListBox")) {
        if (SendOrFail(control, LB_SETCURSEL, static_cast<WPARAM>(index), 0) == LB_ERR && index != -1)
            Fail(L"no item " + std::to_wstring(index));
        SendOrFail(parent, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
    } else if (ClassIs(control, L"ComboBox")) {
        if (SendOrFail(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0) == CB_ERR && index != -1)
            Fail(L"no item " + std::to_wstring(index));
        SendOrFail(parent, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(control));
    } else {
        Fail(L"control " + std::to_wstring(id) + L" is a " + ClassOf(control) + L", not a list or combo box");
    }
}

// Sends a message that may open a modal window (a message box, another dialog),
// which keeps the message from returning until that window closes: the time-out
// lets the driver go on and find the window.
// A handler still busy after that time gets the full time-out again for the
// driver's next message.
void SendAllowingModal(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, kModalTimeout, &result);
}

void Click(HWND button)
{
    if (!IsWindowEnabled(button))
        Fail(L"control " + std::to_wstring(GetDlgCtrlID(button)) + L" is disabled");
    SendAllowingModal(button, BM_CLICK, 0, 0);
}

// Clicks tab `index` with the mouse messages a click sends, so that the tab
// control asks its parent first (TCN_SELCHANGING) and keeps the old tab when the
// parent refuses, as a property sheet does when the page does not validate.
void ClickTab(HWND tabs, int index)
{
    RemoteBuffer remote(tabs, sizeof(RECT));
    if (!SendOrFail(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(remote.Address())))
        Fail(L"no tab " + std::to_wstring(index));
    RECT rect;
    remote.Read(0, &rect, sizeof rect);
    LPARAM at = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    SendAllowingModal(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendAllowingModal(tabs, WM_LBUTTONUP, 0, at);
}

void WaitGone()
{
    HWND window = g_window;
    for (int waited = 0; window != nullptr && IsWindow(window); waited += 100) {
        if (waited >= g_waitSeconds * 1000)
            Fail(L"the window is still there");
        Sleep(100);
    }
    g_window = nullptr;
}

void Kill()
{
    DWORD pid = 0;
    GetWindowThreadProcessId(Current(), &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr || !TerminateProcess(process, 1))
        Fail(L"cannot end the window's process");
    CloseHandle(process);
    g_window = nullptr;
}

int Usage()
{
    std::fputs("usage: dialog_driver [-d DESKTOP] [-t SECONDS] COMMAND [ARGS]...\n"
               "commands: find TITLE | findclass CLASS TITLE | title | get ID | set ID TEXT |\n"
               "  waitget ID TEXT | click ID | check ID | enabled ID | visible ID | items ID |\n"
               "  selected ID | select ID INDEX | tab ID INDEX | notify ID CODE | command ID |\n"
               "  controls | close | gone | kill | sleep MS\n",
               stderr);
    return 2;
}

// How many arguments each command takes.
int Arity(const std::wstring& command)
{
    static const struct {
        const wchar_t* name;
        int args;
    } table[] = {{L"find", 1},    {L"findclass", 2}, {L"title", 0},  {L"owner", 0}, {L"get", 1},     {L"set", 2},
                 {L"waitget", 2}, {L"click", 1},     {L"check", 1},  {L"enabled", 1}, {L"visible", 1},
                 {L"items", 1},   {L"selected", 1},  {L"select", 2}, {L"tab", 2},     {L"notify", 2},
                 {L"command", 1}, {L"controls", 0},  {L"close", 0},  {L"gone", 0},    {L"kill", 0},
                 {L"sleep", 1}};
    for (const auto& entry : table)
        if (command == entry.name)
            return entry.args;
    return -1;
}

void Run(const std::wstring& command, const std::vector<std::wstring>& a)
{
    if (command == L"find") {
        FindWindowOrFail(nullptr, a[0]);
    } else if (command == L"findclass") {
        FindWindowOrFail(&a[0], a[1]);
    } else if (command == L"title") {
        Print(WindowText(Current()));
    } else if (command == L"owner") {
        HWND owner = GetWindow(Current(), GW_OWNER);
        Print(owner ? WindowText(owner) : L"");
    } else if (command == L"get") {
        Print(WindowText(Control(Number(a[0]))));
    } else if (command == L"set") {
        if (!SendOrFail(Control(Number(a[0])), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(a[1].c_str())))
            Fail(L"control " + a[0] + L" refused the text");
    } else if (command == L"waitget") {
        HWND control = Control(Number(a[0]));
        for (int waited = 0; WindowText(control) != a[1]; waited += 100) {
            if (waited >= g_waitSeconds * 1000)
                Fail(L"control " + a[0] + L" shows \"" + WindowText(control) + L"\", not \"" + a[1] + L"\"");
            Sleep(100);
        }
    } else if (command == L"click") {
        Click(Control(Number(a[0])));
    } else if (command == L"check") {
        Print(std::to_wstring(SendOrFail(Control(Number(a[0])), BM_GETCHECK, 0, 0)));
    } else if (command == L"enabled") {
        Print(IsWindowEnabled(Control(Number(a[0]))) ? L"1" : L"0");
    } else if (command == L"visible") {
        Print(IsWindowVisible(Control(Number(a[0]))) ? L"1" : L"0");
    } else if (command == L"items") {
        PrintItems(Control(Number(a[0])));
    } else if (command == L"selected") {
        Print(std::to_wstring(Selected(Control(Number(a[0])))));
    } else if (command == L"select") {
        Select(Control(Number(a[0])), Number(a[1]));
    } else if (command == L"tab") {
        HWND tabs = Control(Number(a[0]));
        int index = Number(a[1]);
        if (index < 0 || index >= SendOrFail(tabs, TCM_GETITEMCOUNT, 0, 0))
            Fail(L"no tab " + a[1]);
        ClickTab(tabs, index);
    } else if (command == L"notify") {
        HWND control = Control(Number(a[0]));
        SendOrFail(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), Number(a[1])),
                   reinterpret_cast<LPARAM>(control));
    } else if (command == L"command") {
        SendAllowingModal(Current(), WM_COMMAND, MAKEWPARAM(Number(a[0]), 0), 0);
    } else if (command == L"controls") {
        EnumChildWindows(Current(), PrintControl, 0);
    } else if (command == L"close") {
        PostMessageW(Current(), WM_CLOSE, 0, 0);
    } else if (command == L"gone") {
        WaitGone();
    } else if (command == L"kill") {
        Kill();
    } else if (command == L"sleep") {
        Sleep(static_cast<DWORD>(Number(a[0])));
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == L'-'; i += 2) {
        std::wstring option = argv[i];
        if (option == L"-d")
            g_desktop = argv[i + 1];
        else if (option == L"-t")
            g_waitSeconds = std::wcstol(argv[i + 1], nullptr, 10);
        else
            return Usage();
    }
    if (i >= argc)
        return Usage();
    // Check the whole command line before running anything.
    for (int j = i; j < argc;) {
        int args = Arity(argv[j]);
        if (args < 0 || j + 1 + args > argc)
            return Usage();
        j += 1 + args;
    }
    try {
        while (i < argc) {
            std::wstring command = argv[i];
            int args = Arity(command);
            std::vector<std::wstring> a(argv + i + 1, argv + i + 1 + args);
            Run(command, a);
            i += 1 + args;
        }
    } catch (const Failure& failure) {
        std::fputs("dialog_driver: ", stderr);
        WriteUtf8(failure.why, stderr);
        return 1;
    }
    return 0;
}
