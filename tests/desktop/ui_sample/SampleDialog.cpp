// The window layer's samples, driven by the dialog driver in the desktop tests:
// - a dialog with an edit, a combo box, a check box, a list box, a list view and a
//   progress bar, its members exchanged with the controls: the test types a name,
//   clicks Greet and reads the greeting and the lists back; modal, or with
//   "modeless" run by the program's own message loop;
// - with "sheet", a property sheet of two pages (an edit, a check box, radio
//   buttons; a number field, a bitmap button, a list box and a progress bar);
// - with "tabs", a dialog of its own with a tab control and two child pages (a
//   tree with icons that a timer adds to; an edit filled from the open dialog).
//
//   ui_sample.exe <result file> [modeless | sheet | tabs]
//
// On closing it writes its members and the result to the file, one "key=value" a
// line, so the test sees what the data exchange stored.
#include <windows.h>

#include <cstdio>
#include <string>

#include "SampleIds.h"
#include "desktop/ui/Dialog.h"
#include "desktop/ui/PropertySheet.h"

namespace {

// Serves both as the combo box's rows and as the table that the selected index is looked up in, so
// the combo box has to keep this order.
const char* const kGreetings[] = {"Hello", "Good day", "Welcome"};
// Both the end of the progress bar's range and the cap on the count.
const int kMaxGreetings = 5;

// The members hold the dialog's data and outlive its window: the program sets them before the
// dialog opens and reads them after it has closed. Handlers take the controls' contents with
// UpdateData(true) and write the members back with UpdateData(false).
class CSampleDlg : public ui::CDialog {
public:
    CSampleDlg() : CDialog(IDD_SAMPLE) {}

    std::string name;
    int greeting = 0;
    bool shout = false;
    std::string result;
    int count = 0;
    bool quitWhenClosed = false; // modeless: the message loop ends with the dialog

    // The window uses the icons as long as it exists, so they are destroyed with the object and
    // not when the dialog closes. They stay null if the dialog was never opened.
    ~CSampleDlg() override
    {
        if (m_small != nullptr)
            DestroyIcon(m_small);
        if (m_big != nullptr)
            DestroyIcon(m_big);
    }

protected:
    ui::MessageMap GetMessageMap() const override;

    // One routine serves both directions; the exchange object knows whether it is saving or
    // filling.
    void DoDataExchange(ui::CDataExchange& dx) override
    {
        dx.Text(IDC_NAME, name, 32);
        dx.ComboIndex(IDC_GREETING, greeting);
        dx.Check(IDC_SHOUT, shout);
        dx.Text(IDC_RESULT, result);
    }

    // The combo box rows, the columns and the bar's range are set up before the base class runs,
    // so whatever it writes into the controls finds them ready. A greeting index, for one, cannot
    // be selected in an empty combo box.
    BOOL OnInitDialog() override
    {
        m_small = ui::LoadIconImage(Instance(), IDI_SAMPLE, 16);
        m_big = ui::LoadIconImage(Instance(), IDI_SAMPLE, 32);
        SetIcons(m_small, m_big);
        ui::CComboBox combo(Item(IDC_GREETING).Handle());
        for (const char* g : kGreetings)
            combo.Add(g);
        ui::CListView table(Item(IDC_TABLE).Handle());
        table.SetFullRowSelect();
        table.AddColumn(0, "Name", 80);
        table.AddColumn(1, "Greeting", 120);
        ui::CProgress(Item(IDC_PROGRESS).Handle()).SetRange(0, kMaxGreetings);
        return CDialog::OnInitDialog();
    }

private:
    // Takes the input, builds the greeting and adds it to both lists. With "Anna", index 1 and
    // shout set, the result is "GOOD DAY, ANNA!". Input that the exchange rejects stops it before
    // anything changes.
    void OnGreet()
    {
        if (!UpdateData(true))
            return;
        if (name.empty()) {
            // An exchange object made just to report the error at the name field in the same way
            // as a failed exchange does.
            ui::CDataExchange dx(*this, true);
            dx.Fail(IDC_NAME, "Enter a name first.");
            return;
        }
        // An index of -1, no selection, counts as the first greeting.
        std::string text = std::string(kGreetings[greeting >= 0 ? greeting : 0]) + ", " + name + "!";
        if (shout)
            CharUpperA(text.data());
        result = text;
        ui::CListBox(Item(IDC_HISTORY).Handle()).Add(text);
        ui::CListView table(Item(IDC_TABLE).Handle());
        int row = table.AddRow(name);
        table.SetCell(row, 1, text);
        // The sixth and later greetings still add rows, but the bar stays at its end.
        if (count < kMaxGreetings)
            ++count;
        ui::CProgress(Item(IDC_PROGRESS).Handle()).SetPos(count);
        // Puts the new result into its control; until here only the member has it.
        UpdateData(false);
    }

    void OnGreetingChanged()
    {
        // A new greeting clears the old result until Greet is clicked again.
        result.clear();
        // Writes this one control. UpdateData(false) would also overwrite a name that is typed but
        // not yet taken over.
        Item(IDC_RESULT).SetText("");
    }

    LRESULT OnTableDblClk(NMHDR*)
    {
        ui::CListView table(Item(IDC_TABLE).Handle());
        int row = table.Selection();
        // A double click beside the rows can leave no selection, which is negative. The name goes
        // to the member and the control, so the two agree.
        if (row >= 0) {
            name = table.Cell(row, 0);
            Item(IDC_NAME).SetText(name);
        }
        return 0;
    }

    void OnDestroyed() override
    {
        // Ends the message loop of the modeless case. After a modal dialog the quit message would
        // stay in the queue and end the next loop.
        if (quitWhenClosed)
            PostQuitMessage(0);
    }

    HICON m_small = nullptr;
    HICON m_big = nullptr;
};

ui::MessageMap CSampleDlg::GetMessageMap() const
{
    // Static, so the entries still exist after the function returns.
    static const ui::MessageEntry entries[] = {
        ui::OnCommand(IDC_GREET, &CSampleDlg::OnGreet),
        ui::OnCommand(IDC_GREETING, CBN_SELCHANGE, &CSampleDlg::OnGreetingChanged),
        ui::OnNotify(IDC_TABLE, NM_DBLCLK, &CSampleDlg::OnTableDblClk),
    };
    return entries;
}

// What the sheet's pages edit; OK and Apply copy the pages' members here.
struct Settings {
    std::string label = "Reader";
    bool enabled = true;
    int size = 0; // 0 small, 1 large
    int count = 3;
    int applied = 0;
};

// Works on its own copy of the settings. Edits reach the shared ones through OnApply alone, so
// cancelling leaves them as they were or as last applied.
class CGeneralPage : public ui::CPropertyPage {
public:
    explicit CGeneralPage(Settings& settings)
        : CPropertyPage(IDD_PAGE_GENERAL), label(settings.label), enabled(settings.enabled), size(settings.size),
          m_settings(settings)
    {
    }

    std::string label;
    bool enabled;
    int size;

protected:
    ui::MessageMap GetMessageMap() const override;

    void DoDataExchange(ui::CDataExchange& dx) override
    {
        dx.Text(IDC_LABEL, label, 40);
        dx.Check(IDC_ENABLED, enabled);
        dx.Radio(IDC_SMALL, IDC_LARGE, size);
    }

    // Copies the members, not the controls, so the members must have been filled from the controls
    // before.
    bool OnApply() override
    {
        m_settings.label = label;
        m_settings.enabled = enabled;
        m_settings.size = size;
        ++m_settings.applied;
        SetModified(false);
        return true;
    }

private:
    void OnChanged() { SetModified(true); }
    void OnButton(UINT) { SetModified(true); }

    Settings& m_settings;
};

ui::MessageMap CGeneralPage::GetMessageMap() const
{
    // The range entry takes in every id from IDC_ENABLED to IDC_LARGE. The check box and the radio
    // buttons must keep neighbouring ids, with no unrelated control numbered between them.
    static const ui::MessageEntry entries[] = {
        ui::OnCommand(IDC_LABEL, EN_CHANGE, &CGeneralPage::OnChanged),
        ui::OnCommandRange(IDC_ENABLED, IDC_LARGE, &CGeneralPage::OnButton),
    };
    return entries;
}

class CDetailsPage : public ui::CPropertyPage {
public:
    explicit CDetailsPage(Settings& settings)
        : CPropertyPage(IDD_PAGE_DETAILS, nullptr, "Details"), count(settings.count), m_settings(settings)
    {
    }

    // A button does not take ownership of the bitmap it shows, so the page deletes it.
    ~CDetailsPage() override
    {
        if (m_up != nullptr)
            DeleteObject(m_up);
    }

    int count;

protected:
    ui::MessageMap GetMessageMap() const override;

    void DoDataExchange(ui::CDataExchange& dx) override
    {
        dx.Int(IDC_COUNT, count, 1, 10, "Enter a count from 1 to 10.");
        // The bar only shows the count and has nothing to save.
        if (!dx.IsSaving())
            ui::CProgress(Item(IDC_LEVEL).Handle()).SetPos(count);
    }

    BOOL OnInitDialog() override
    {
        m_up = ui::LoadBitmapImage(Instance(), IDB_UP);
        ui::CButton(Item(IDC_RAISE).Handle()).SetBitmap(m_up);
        ui::CListBox readers(Item(IDC_READERS).Handle());
        for (const char* name : {"Virtual PCD 00 00", "Virtual PCD 00 01"})
            readers.Add(name);
        ui::CProgress(Item(IDC_LEVEL).Handle()).SetRange(0, 10);
        return CPropertyPage::OnInitDialog();
    }

    bool OnApply() override
    {
        m_settings.count = count;
        ++m_settings.applied;
        return true;
    }

private:
    void OnRaise()
    {
        // Takes the typed number first, so 7 in the field becomes 8 even if it was not yet stored.
        // A number outside 1 to 10 fails the exchange, and 10 is not raised further.
        if (UpdateData(true) && count < 10) {
            ++count;
            UpdateData(false);
            SetModified(true);
        }
    }

    void OnChanged() { SetModified(true); }

    Settings& m_settings;
    HBITMAP m_up = nullptr;
};

ui::MessageMap CDetailsPage::GetMessageMap() const
{
    static const ui::MessageEntry entries[] = {
        ui::OnCommand(IDC_RAISE, &CDetailsPage::OnRaise),
        ui::OnCommand(IDC_COUNT, EN_CHANGE, &CDetailsPage::OnChanged),
    };
    return entries;
}

// The settings and the pages are declared before the sheet and so are destroyed after it. What is
// printed comes from the settings, not from the pages, so the test sees what was applied and not
// what was merely typed.
int RunSheet(FILE* out)
{
    Settings settings;
    CGeneralPage general(settings);
    CDetailsPage details(settings);
    ui::CPropertySheet sheet("Sample Settings");
    HICON icon = ui::LoadIconImage(GetModuleHandleA(nullptr), IDI_SAMPLE, 16);
    sheet.SetIcon(icon);
    sheet.AddPage(general);
    sheet.AddPage(details);
    INT_PTR code = sheet.DoModal();
    std::fprintf(out, "sheet=%s\nlabel=%s\nenabled=%d\nsize=%d\ncount=%d\napplied=%d\n",
                 code == IDOK       ? "IDOK"
                 : code == IDCANCEL ? "IDCANCEL"
                                    : "failed",
                 settings.label.c_str(), settings.enabled ? 1 : 0, settings.size, settings.count, settings.applied);
    // The sheet is closed by now and no longer shows the icon.
    DestroyIcon(icon);
    return code < 0 ? 1 : 0;
}

class CTreePage : public ui::CDialog {
public:
    CTreePage() : CDialog(IDD_TAB_TREE) {}

protected:
    ui::MessageMap GetMessageMap() const override;

    BOOL OnInitDialog() override
    {
        // The order of adding sets the image numbers used below: 0 for a token, 1 for a
        // certificate.
        m_images.Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2);
        HICON icon = ui::LoadIconImage(Instance(), IDI_SAMPLE, 16);
        m_images.AddIcon(icon);
        // The image list keeps its own copy, so the loaded icon can go at once. The system icon
        // added next is shared and must not be destroyed.
        DestroyIcon(icon);
        m_images.AddIcon(LoadIconA(nullptr, MAKEINTRESOURCEA(32512))); // IDI_APPLICATION
        ui::CTreeView tree(Item(IDC_TREE).Handle());
        tree.SetImageList(m_images.Handle());
        HTREEITEM reader = tree.Add(TVI_ROOT, "Virtual PCD 00 00", 0);
        tree.Add(reader, "Certificate 1", 1);
        tree.Add(reader, "Certificate 2", 1);
        // Kept because the timer handler adds its certificate under this item.
        m_soft = tree.Add(TVI_ROOT, "Software Token", 0);
        tree.Add(m_soft, "Certificate 3", 1);
        // Expanded after the children are added, since an item without children does not expand.
        tree.Expand(reader);
        tree.Expand(m_soft);
        Item(IDC_TREE_COUNT).SetText("3 certificates");
        return CDialog::OnInitDialog();
    }

private:
    // Refresh finds one more certificate 100 ms later, as a page that polls would.
    void OnRefresh() { SetTimer(Handle(), kRefreshTimer, 100, nullptr); }

    LRESULT OnTimer(WPARAM id, LPARAM)
    {
        if (id != kRefreshTimer)
            return 0;
        // A Windows timer repeats until it is stopped, so without this a certificate would be
        // added every 100 ms.
        KillTimer(Handle(), kRefreshTimer);
        ui::CTreeView(Item(IDC_TREE).Handle()).Add(m_soft, "Certificate 4", 1);
        Item(IDC_TREE_COUNT).SetText("4 certificates");
        return 0;
    }

    static const UINT_PTR kRefreshTimer = 100;
    // A tree view does not own its image list, so the list is a member and lasts as long as the
    // dialog object.
    ui::CImageList m_images;
    HTREEITEM m_soft = nullptr;
};

ui::MessageMap CTreePage::GetMessageMap() const
{
    static const ui::MessageEntry entries[] = {
        ui::OnCommand(IDC_REFRESH, &CTreePage::OnRefresh),
        ui::OnMessage(WM_TIMER, &CTreePage::OnTimer),
    };
    return entries;
}

class CFilePage : public ui::CDialog {
public:
    CFilePage() : CDialog(IDD_TAB_FILE) {}

    std::string file;

protected:
    ui::MessageMap GetMessageMap() const override;

    void DoDataExchange(ui::CDataExchange& dx) override { dx.Text(IDC_FILE, file, MAX_PATH); }

private:
    void OnBrowse()
    {
        ui::FileChoice choice;
        choice.mustExist = true;
        choice.filterText = "Token files";
        choice.filterPattern = "*.p12;*.pse";
        choice.defaultExtension = "p12";
        // Takes over a typed path first, so that the file dialog starts from it.
        UpdateData(true);
        // The dialog works on a copy, so cancelling leaves the member as it was.
        std::string path = file;
        if (ui::ChooseFile(Handle(), choice, path)) {
            file = path;
            UpdateData(false);
        }
    }
};

ui::MessageMap CFilePage::GetMessageMap() const
{
    static const ui::MessageEntry entries[] = {
        ui::OnCommand(IDC_BROWSE, &CFilePage::OnBrowse),
    };
    return entries;
}

class CTabsDlg : public ui::CDialog {
public:
    CTabsDlg() : CDialog(IDD_TABS) {}

    CFilePage filePage;
    // Stays -1 unless the dialog is closed with OK.
    int page = -1;

protected:
    ui::MessageMap GetMessageMap() const override;

    // The order of adding gives the page numbers that the result reports: 0 for Tokens, 1 for
    // File.
    BOOL OnInitDialog() override
    {
        m_tabs.Attach(Item(IDC_TABS).Handle());
        m_tabs.Add(m_treePage, "Tokens");
        m_tabs.Add(filePage, "File");
        m_tabs.Show(0);
        return CDialog::OnInitDialog();
    }

    void OnOK() override
    {
        // The file page is read whichever page is showing. If the exchange fails, the dialog stays
        // open.
        if (!filePage.UpdateData(true))
            return;
        page = m_tabs.Current();
        End(IDOK);
    }

private:
    LRESULT OnTabChanged(NMHDR*)
    {
        m_tabs.OnSelChange();
        return 0;
    }

    CTreePage m_treePage;
    // Declared after both pages, so it is destroyed before them.
    ui::CTabPages m_tabs;
};

ui::MessageMap CTabsDlg::GetMessageMap() const
{
    static const ui::MessageEntry entries[] = {
        ui::OnNotify(IDC_TABS, TCN_SELCHANGE, &CTabsDlg::OnTabChanged),
    };
    return entries;
}

} // namespace

// The exit code is 2 when the result file cannot be opened or the modeless dialog cannot be
// created. A cancelled dialog still gives 0 when a result file was named, because the file carries
// the outcome.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Comes before any dialog: a template with a list view or tab control cannot be created until
    // those window classes are registered.
    ui::InitControls();
    if (__argc >= 3 && std::string(__argv[2]) == "sheet") {
        // Binary mode keeps the line ends as a bare \n.
        FILE* out = std::fopen(__argv[1], "wb");
        if (out == nullptr)
            return 2;
        int rc = RunSheet(out);
        std::fclose(out);
        return rc;
    }
    if (__argc >= 3 && std::string(__argv[2]) == "tabs") {
        CTabsDlg tabs;
        INT_PTR code = tabs.DoModal();
        FILE* out = std::fopen(__argv[1], "wb");
        if (out == nullptr)
            return 2;
        std::fprintf(out, "tabs=%s\npage=%d\nfile=%s\n", code == IDOK ? "IDOK" : "other", tabs.page,
                     tabs.filePage.file.c_str());
        std::fclose(out);
        return 0;
    }
    CSampleDlg dlg;
    dlg.name = "Nobody";
    INT_PTR code;
    if (__argc >= 3 && std::string(__argv[2]) == "modeless") {
        // Set before the dialog exists; without it the message loop below would not end when the
        // dialog closes.
        dlg.quitWhenClosed = true;
        if (!dlg.Create())
            return 2;
        ui::RunMessageLoop();
        // The window is gone by now, but the object still holds its result.
        code = dlg.Result();
    } else {
        code = dlg.DoModal();
    }
    // Without a result file the exit code alone tells whether OK was clicked.
    if (__argc < 2)
        return code == IDOK ? 0 : 1;
    FILE* out = std::fopen(__argv[1], "wb");
    if (out == nullptr)
        return 2;
    std::fprintf(out, "dialog=%s\nname=%s\ngreeting=%d\nshout=%d\nresult=%s\ncount=%d\n",
                 code == IDOK       ? "IDOK"
                 : code == IDCANCEL ? "IDCANCEL"
                                    : "other",
                 dlg.name.c_str(), dlg.greeting, dlg.shout ? 1 : 0, dlg.result.c_str(), dlg.count);
    std::fclose(out);
    return 0;
}
