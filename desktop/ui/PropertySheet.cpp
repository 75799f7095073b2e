/*
 * Runs pages either in the system's property sheet or beside a tab control in a dialog. DoModal
 * hands the sheet each page object's address, PageProc ties that object to its new window at
 * WM_INITDIALOG, and OnUnmapped turns the sheet's PSN_ notifications into the page's virtual
 * calls. Tab pages are plain child dialogs that Add creates and Show switches between. Both
 * containers keep bare pointers, so the pages must outlive their use.
 */
#include "desktop/ui/PropertySheet.h"

#include <commctrl.h>

namespace ui {

CPropertyPage::CPropertyPage(int templateId, HINSTANCE instance, std::string title)
    : CDialog(templateId, instance), m_title(std::move(title))
{
}

void CPropertyPage::SetModified(bool changed)
{
    HWND sheet = GetParent(m_hWnd);
    if (sheet != nullptr)
        SendMessageA(sheet, changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

bool CPropertyPage::OnUnmapped(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    if (message != WM_NOTIFY)
        return false;
    // Notifications from the page's own controls come here too; they all begin with an NMHDR, so
    // the code can be read before the rest is known to be a PSHNOTIFY.
    auto* notify = reinterpret_cast<PSHNOTIFY*>(lParam);
    switch (notify->hdr.code) {
    case PSN_SETACTIVE:
        // Shown again: the members (changed by another page or by Apply) go back in.
        if (!OnSetActive()) {
            result = -1;
            return true;
        }
        // Runs after OnSetActive, so members that the page changes there are what the controls
        // show.
        UpdateData(false);
        result = 0;
        return true;
    case PSN_KILLACTIVE:
        // The sheet takes TRUE as "stay on this page", the reverse of OnKillActive's answer.
        result = OnKillActive() ? FALSE : TRUE;
        return true;
    case PSN_APPLY:
        if (!OnApply()) {
            result = PSNRET_INVALID_NOCHANGEPAGE;
            return true;
        }
        // lParam is TRUE when OK (not Apply) closes the sheet.
        if (notify->lParam && m_sheet != nullptr)
            m_sheet->m_closedWithOk = true;
        result = PSNRET_NOERROR;
        return true;
    case PSN_RESET:
        OnReset();
        result = 0;
        return true;
    default:
        return false;
    }
}

INT_PTR CALLBACK CPropertyPage::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        // For a property page lParam points to its PROPSHEETPAGE, whose own lParam is the page
        // object DoModal stored.
        auto* sheetPage = reinterpret_cast<PROPSHEETPAGEA*>(lParam);
        auto* self = reinterpret_cast<CPropertyPage*>(sheetPage->lParam);
        self->Attach(hwnd);
        return self->Dispatch(message, wParam, lParam);
    }
    return DialogProc(hwnd, message, wParam, lParam);
}

CPropertySheet::CPropertySheet(std::string caption, HINSTANCE instance)
    : m_caption(std::move(caption)), m_instance(instance != nullptr ? instance : GetModuleHandleA(nullptr))
{
}

INT_PTR CPropertySheet::DoModal(HWND owner)
{
    std::vector<PROPSHEETPAGEA> pages(m_pages.size());
    for (size_t i = 0; i < m_pages.size(); ++i) {
        CPropertyPage& page = *m_pages[i];
        page.m_sheet = this;
        PROPSHEETPAGEA& p = pages[i];
        p = {};
        p.dwSize = sizeof p;
        p.dwFlags = PSP_DEFAULT | (page.m_title.empty() ? 0 : PSP_USETITLE);
        p.hInstance = page.Instance();
        p.pszTemplate = MAKEINTRESOURCEA(page.TemplateId());
        p.pfnDlgProc = CPropertyPage::PageProc;
        p.pszTitle = page.m_title.c_str();
        p.lParam = reinterpret_cast<LPARAM>(&page);
    }
    PROPSHEETHEADERA header = {};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_PROPSHEETPAGE | (m_noApply ? PSH_NOAPPLYNOW : 0) | (m_icon != nullptr ? PSH_USEHICON : 0);
    header.hwndParent = owner;
    header.hInstance = m_instance;
    header.hIcon = m_icon;
    header.pszCaption = m_caption.c_str();
    header.nPages = static_cast<UINT>(pages.size());
    header.nStartPage = static_cast<UINT>(m_startPage);
    header.ppsp = pages.data();
    // Cleared for each run, so a sheet shown twice does not start with the earlier answer.
    m_closedWithOk = false;
    INT_PTR result = PropertySheetA(&header);
    for (CPropertyPage* page : m_pages)
        page->m_sheet = nullptr;
    if (result < 0)
        return -1;
    return m_closedWithOk ? IDOK : IDCANCEL;
}

bool CTabPages::Add(CDialog& page, const std::string& title)
{
    HWND host = GetParent(m_tabs.Handle());
    // The page is made before its tab, so a failure leaves no tab without a page and both keep the
    // same index.
    if (!page.CreateChild(host))
        return false;
    // The page area is known once the tab row has a tab.
    m_tabs.Add(title);
    RECT area = m_tabs.PageRect();
    // The page is a sibling of the tab control, so it must lie above it to be seen; it keeps its
    // template's size.
    SetWindowPos(page.Handle(), HWND_TOP, area.left, area.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    m_pages.push_back(&page);
    return true;
}

void CTabPages::Show(int index)
{
    if (index < 0 || index >= Count())
        return;
    // TCM_SETCURSEL sends no TCN_SELCHANGE, so this does not call back into Show.
    if (m_tabs.Selection() != index)
        m_tabs.Select(index);
    for (int i = 0; i < Count(); ++i)
        if (i != index)
            Page(i).Show(false);
    Page(index).Show(true);
}

} // namespace ui
