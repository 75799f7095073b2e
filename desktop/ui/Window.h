// Thin wrappers over window handles: a window and the standard controls.  They
// own nothing (the dialog owns its controls); copy them freely.  Texts are in the
// ANSI code page, as the desktop programs' string tables and profile functions are.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <string>

namespace ui {

class CWindow {
public:
    CWindow(HWND hwnd = nullptr) : m_hWnd(hwnd) {}
    HWND Handle() const { return m_hWnd; }
    explicit operator bool() const { return m_hWnd != nullptr; }

    std::string GetText() const;
    void SetText(const std::string& text) const { SetWindowTextA(m_hWnd, text.c_str()); }
    void Enable(bool on = true) const { EnableWindow(m_hWnd, on ? TRUE : FALSE); }
    bool IsEnabled() const { return IsWindowEnabled(m_hWnd) != FALSE; }
    void Show(bool on = true) const { ShowWindow(m_hWnd, on ? SW_SHOW : SW_HIDE); }
    bool IsVisible() const { return IsWindowVisible(m_hWnd) != FALSE; }
    void Focus() const { SetFocus(m_hWnd); }
    CWindow Item(int id) const { return CWindow(GetDlgItem(m_hWnd, id)); }
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return SendMessageA(m_hWnd, message, wParam, lParam);
    }

protected:
    HWND m_hWnd;
};

// Push buttons, check boxes and radio buttons.
class CButton : public CWindow {
public:
    using CWindow::CWindow;
    bool IsChecked() const { return Send(BM_GETCHECK) == BST_CHECKED; }
    void SetChecked(bool on) const { Send(BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED); }
    void Click() const { Send(BM_CLICK); }
    void SetBitmap(HBITMAP bitmap) const { Send(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)); }
};

class CEdit : public CWindow {
public:
    using CWindow::CWindow;
    void LimitText(int chars) const { Send(EM_LIMITTEXT, static_cast<WPARAM>(chars)); }
    void SelectAll() const { Send(EM_SETSEL, 0, -1); }
    // Overwrites the control's text before emptying it (PIN edits).
    void Clear() const;
};

class CListBox : public CWindow {
public:
    using CWindow::CWindow;
    int Add(const std::string& text) const { return static_cast<int>(Send(LB_ADDSTRING, 0, Str(text))); }
    int Insert(int index, const std::string& text) const
    {
        return static_cast<int>(Send(LB_INSERTSTRING, static_cast<WPARAM>(index), Str(text)));
    }
    void Delete(int index) const { Send(LB_DELETESTRING, static_cast<WPARAM>(index)); }
    void Reset() const { Send(LB_RESETCONTENT); }
    int Count() const { return static_cast<int>(Send(LB_GETCOUNT)); }
    std::string Text(int index) const;
    int Selection() const { return static_cast<int>(Send(LB_GETCURSEL)); }
    void Select(int index) const { Send(LB_SETCURSEL, static_cast<WPARAM>(index)); }
    // The first item that begins with `prefix` (case-insensitive), or LB_ERR.
    int FindPrefix(const std::string& prefix) const
    {
        return static_cast<int>(Send(LB_FINDSTRING, static_cast<WPARAM>(-1), Str(prefix)));
    }
    LPARAM Data(int index) const { return Send(LB_GETITEMDATA, static_cast<WPARAM>(index)); }
    void SetData(int index, LPARAM data) const { Send(LB_SETITEMDATA, static_cast<WPARAM>(index), data); }

private:
    static LPARAM Str(const std::string& s) { return reinterpret_cast<LPARAM>(s.c_str()); }
};

class CComboBox : public CWindow {
public:
    using CWindow::CWindow;
    int Add(const std::string& text) const
    {
        return static_cast<int>(Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    }
    void Reset() const { Send(CB_RESETCONTENT); }
    int Count() const { return static_cast<int>(Send(CB_GETCOUNT)); }
    std::string Text(int index) const;
    int Selection() const { return static_cast<int>(Send(CB_GETCURSEL)); }
    void Select(int index) const { Send(CB_SETCURSEL, static_cast<WPARAM>(index)); }
    // The item whose whole text is `text` (case-insensitive), or CB_ERR.
    int FindExact(const std::string& text) const
    {
        return static_cast<int>(
            Send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str())));
    }
    LPARAM Data(int index) const { return Send(CB_GETITEMDATA, static_cast<WPARAM>(index)); }
    void SetData(int index, LPARAM data) const { Send(CB_SETITEMDATA, static_cast<WPARAM>(index), data); }
};

// A list view in report mode: rows of columns.
class CListView : public CWindow {
public:
    using CWindow::CWindow;
    void AddColumn(int index, const std::string& title, int width) const;
    // Appends a row with `text` in its first column; answers its index.
    int AddRow(const std::string& text, LPARAM data = 0) const;
    void SetCell(int row, int column, const std::string& text) const;
    std::string Cell(int row, int column) const;
    int Count() const { return static_cast<int>(Send(LVM_GETITEMCOUNT)); }
    void Reset() const { Send(LVM_DELETEALLITEMS); }
    // The first selected row, or -1.
    int Selection() const { return static_cast<int>(Send(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)); }
    void Select(int row) const;
    LPARAM Data(int row) const;
    void SetFullRowSelect() const { Send(LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT); }
};

class CProgress : public CWindow {
public:
    using CWindow::CWindow;
    void SetRange(int low, int high) const { Send(PBM_SETRANGE32, static_cast<WPARAM>(low), high); }
    void SetPos(int pos) const { Send(PBM_SETPOS, static_cast<WPARAM>(pos)); }
    int Pos() const { return static_cast<int>(Send(PBM_GETPOS)); }
};

// A tree control; items are HTREEITEM handles.
class CTreeView : public CWindow {
public:
    using CWindow::CWindow;
    // Appends an item under `parent` (TVI_ROOT: a top-level item).
    HTREEITEM Add(HTREEITEM parent, const std::string& text, int image = 0, LPARAM data = 0) const;
    void DeleteAll() const { Send(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)); }
    void Delete(HTREEITEM item) const { Send(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item)); }
    HTREEITEM Root() const { return Next(nullptr, TVGN_ROOT); }
    HTREEITEM Child(HTREEITEM item) const { return Next(item, TVGN_CHILD); }
    HTREEITEM Sibling(HTREEITEM item) const { return Next(item, TVGN_NEXT); }
    HTREEITEM Parent(HTREEITEM item) const { return Next(item, TVGN_PARENT); }
    HTREEITEM Selection() const { return Next(nullptr, TVGN_CARET); }
    void Select(HTREEITEM item) const { Send(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)); }
    std::string Text(HTREEITEM item) const;
    void SetText(HTREEITEM item, const std::string& text) const;
    LPARAM Data(HTREEITEM item) const;
    void SetImage(HTREEITEM item, int image) const;
    void Expand(HTREEITEM item, bool open = true) const
    {
        Send(TVM_EXPAND, open ? TVE_EXPAND : TVE_COLLAPSE, reinterpret_cast<LPARAM>(item));
    }
    bool IsExpanded(HTREEITEM item) const
    {
        return (Send(TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_EXPANDED) & TVIS_EXPANDED) != 0;
    }
    void SetImageList(HIMAGELIST images) const
    {
        Send(TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
    }

private:
    HTREEITEM Next(HTREEITEM item, UINT how) const
    {
        return reinterpret_cast<HTREEITEM>(Send(TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
    }
};

// An image list that it owns (icons for trees and list views, a logo).
class CImageList {
public:
    CImageList() = default;
    ~CImageList() { Destroy(); }
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;

    // `flags`: ILC_COLOR8, ILC_COLOR32 | ILC_MASK, ...
    bool Create(int width, int height, UINT flags, int initial, int grow);
    void Destroy();
    // Answer the new image's index, or -1.
    int AddIcon(HICON icon) const { return ImageList_AddIcon(m_list, icon); }
    // `key` is the colour drawn transparent.
    int AddMasked(HBITMAP bitmap, COLORREF key) const { return ImageList_AddMasked(m_list, bitmap, key); }
    int Count() const { return ImageList_GetImageCount(m_list); }
    void Draw(int index, HDC dc, int x, int y, UINT style = ILD_TRANSPARENT) const
    {
        ImageList_Draw(m_list, index, dc, x, y, style);
    }
    HIMAGELIST Handle() const { return m_list; }

private:
    HIMAGELIST m_list = nullptr;
};

class CTabControl : public CWindow {
public:
    using CWindow::CWindow;
    int Add(const std::string& text) const;
    int Count() const { return static_cast<int>(Send(TCM_GETITEMCOUNT)); }
    int Selection() const { return static_cast<int>(Send(TCM_GETCURSEL)); }
    void Select(int index) const { Send(TCM_SETCURSEL, static_cast<WPARAM>(index)); }
    // The page area inside the tabs, in the coordinates of the tab control's parent.
    RECT PageRect() const;
};

} // namespace ui
