// Pages with tabs, two ways:
//
// - CPropertySheet: the system's property sheet (comctl32 PropertySheet) with OK,
//   Cancel and Apply; each page is a CPropertyPage whose template has the styles
//   WS_CHILD | WS_CAPTION (the caption is the tab's text).
//
//       CPropertySheet sheet("Settings");
//       CGeneralPage general;  CDetailsPage details;
//       sheet.AddPage(general);  sheet.AddPage(details);
//       if (sheet.DoModal(owner) == IDOK) ...
//
//   Leaving a page stores its controls into its members (OnKillActive, which
//   keeps the page when a field does not validate); showing it again loads them
//   back; OK and Apply then call every created page's OnApply.
//
// - CTabPages: a tab control inside a dialog of the program's own, with child
//   dialogs (templates with WS_CHILD | DS_CONTROL, so that the Tab key moves into
//   them) as the pages, for dialogs whose buttons are their own rather than the
//   sheet's.  The host forwards the tab control's TCN_SELCHANGE to OnSelChange.
#pragma once

#include <windows.h>

#include <prsht.h>

#include <string>
#include <vector>

#include "desktop/ui/Dialog.h"

namespace ui {

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    // `title` replaces the template's caption as the tab's text when not empty.
    explicit CPropertyPage(int templateId, HINSTANCE instance = nullptr, std::string title = {});

    // Enables the sheet's Apply button (a change not applied yet), or disables it.
    void SetModified(bool changed = true);

protected:
    // PSN_SETACTIVE: the page is about to be shown; false refuses.
    virtual bool OnSetActive() { return true; }
    // PSN_KILLACTIVE: the page is left (another tab, OK, Apply); false keeps it.
    virtual bool OnKillActive() { return UpdateData(true); }
    // PSN_APPLY (OK or Apply, after OnKillActive): false keeps the sheet open on this page.
    virtual bool OnApply() { return true; }
    // PSN_RESET: Cancel.
    virtual void OnReset() {}

    bool OnUnmapped(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    friend class CPropertySheet;
    static INT_PTR CALLBACK PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    std::string m_title;
    CPropertySheet* m_sheet = nullptr;
};

class CPropertySheet {
public:
    explicit CPropertySheet(std::string caption, HINSTANCE instance = nullptr);

    void AddPage(CPropertyPage& page) { m_pages.push_back(&page); }
    void SetStartPage(int index) { m_startPage = index; }
    void SetIcon(HICON icon) { m_icon = icon; }
    // Without the Apply button.
    void SetNoApply(bool on = true) { m_noApply = on; }

    // IDOK when it was closed with OK, IDCANCEL otherwise (what Apply stored
    // before a Cancel stays stored), or -1 when the sheet cannot be made.
    INT_PTR DoModal(HWND owner = nullptr);

private:
    friend class CPropertyPage;

    std::string m_caption;
    HINSTANCE m_instance;
    std::vector<CPropertyPage*> m_pages;
    int m_startPage = 0;
    HICON m_icon = nullptr;
    bool m_noApply = false;
    bool m_closedWithOk = false;
};

class CTabPages {
public:
    // The tab control whose parent dialog holds the pages.
    void Attach(HWND tabControl) { m_tabs = CTabControl(tabControl); }
    // Adds a tab and its page, made as a hidden child of the tab control's parent
    // and placed over the tab control's page area; false when the page cannot be made.
    bool Add(CDialog& page, const std::string& title);
    // Selects tab `index` and shows its page, hiding the others.
    void Show(int index);
    // The host's TCN_SELCHANGE: shows the page of the tab now selected.
    void OnSelChange() { Show(m_tabs.Selection()); }
    int Current() const { return m_tabs.Selection(); }
    int Count() const { return static_cast<int>(m_pages.size()); }
    CDialog& Page(int index) const { return *m_pages[static_cast<size_t>(index)]; }

private:
    CTabControl m_tabs;
    std::vector<CDialog*> m_pages;
};

} // namespace ui
