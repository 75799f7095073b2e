/*
 * Carries out the control wrappers' longer operations by filling a Windows structure or buffer and
 * sending it to the control. Texts going in are passed as pointers, with const cast away only
 * because the structures declare plain char*. Texts coming out are copied into a local buffer and
 * returned as a string, empty when the control reports an error. The wrappers hold just a handle,
 * except the image list, which must also free its own.
 */
#include "desktop/ui/Window.h"

#include <vector>

namespace ui {

std::string CWindow::GetText() const
{
    // The reported length may exceed the real one, so the string is cut to what was copied. Five
    // characters need a buffer of 6 for the terminating zero, then shrink back to 5.
    int length = GetWindowTextLengthA(m_hWnd);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    int got = GetWindowTextA(m_hWnd, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

void CEdit::Clear() const
{
    // A single-line edit sends EN_CHANGE for each text set, so a handler can run twice during one
    // Clear.
    int length = GetWindowTextLengthA(m_hWnd);
    if (length > 0) {
        // The edit's own buffer takes the blanks over the old characters.
        std::string blanks(static_cast<size_t>(length), ' ');
        SetWindowTextA(m_hWnd, blanks.c_str());
    }
    SetWindowTextA(m_hWnd, "");
}

namespace {

// Item `index` of a list box or a combo box, by their length and text messages.
std::string ItemText(const CWindow& list, UINT lengthMessage, UINT textMessage, int index)
{
    // The text messages take no buffer size, so the length must be asked first. An index of -1
    // (nothing selected) fails here and gives an empty string.
    LRESULT length = list.Send(lengthMessage, static_cast<WPARAM>(index));
    if (length < 0) // LB_ERR, CB_ERR
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    LRESULT got = list.Send(textMessage, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

} // namespace

std::string CListBox::Text(int index) const { return ItemText(*this, LB_GETTEXTLEN, LB_GETTEXT, index); }

std::string CComboBox::Text(int index) const { return ItemText(*this, CB_GETLBTEXTLEN, CB_GETLBTEXT, index); }

void CListView::AddColumn(int index, const std::string& title, int width) const
{
    LVCOLUMNA column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<char*>(title.c_str());
    column.cx = width;
    // Ties the column to the subitem of the same number, which SetCell and Cell use as their
    // column.
    column.iSubItem = index;
    Send(LVM_INSERTCOLUMNA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

int CListView::AddRow(const std::string& text, LPARAM data) const
{
    LVITEMA item = {};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // Inserting at the current count appends; a list view that sorts itself may place the row
    // elsewhere, so callers should use the returned index.
    item.iItem = Count();
    item.pszText = const_cast<char*>(text.c_str());
    item.lParam = data;
    return static_cast<int>(Send(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

void CListView::SetCell(int row, int column, const std::string& text) const
{
    // The row goes in wParam and must already exist; this message needs no mask.
    LVITEMA item = {};
    item.iSubItem = column;
    item.pszText = const_cast<char*>(text.c_str());
    Send(LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

std::string CListView::Cell(int row, int column) const
{
    // LVM_GETITEMTEXT answers the length copied; grow until the text fits.
    for (size_t room = 256; room <= 65536; room *= 4) {
        std::vector<char> buffer(room, '\0');
        LVITEMA item = {};
        item.iSubItem = column;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(room);
        LRESULT got = Send(LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        if (got < 0)
            return {};
        // A copy that fills the buffer may have been cut, so it is tried again with more room. A
        // text of 300 characters gives 255 at room 256, which is not below 255, then 300 at room
        // 1024, which is returned.
        if (static_cast<size_t>(got) < room - 1)
            return std::string(buffer.data(), static_cast<size_t>(got));
    }
    // A text that fills even the 65536 buffer is answered as empty, not cut short.
    return {};
}

void CListView::Select(int row) const
{
    LVITEMA item = {};
    // Only the bits in the mask change, and only for this row: in a multiple-selection list, other
    // selected rows stay selected.
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    Send(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

LPARAM CListView::Data(int row) const
{
    // Zeroed first, so a row that does not exist answers 0, the same as a row added without data.
    LVITEMA item = {};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    Send(LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
    return item.lParam;
}

HTREEITEM CTreeView::Add(HTREEITEM parent, const std::string& text, int image, LPARAM data) const
{
    TVINSERTSTRUCTA insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = const_cast<char*>(text.c_str());
    insert.item.iImage = image;
    // Without its own image number, a selected item would switch to image 0.
    insert.item.iSelectedImage = image;
    insert.item.lParam = data;
    return reinterpret_cast<HTREEITEM>(Send(TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

std::string CTreeView::Text(HTREEITEM item) const
{
    // Holds at most 1023 characters and the terminating zero.
    char buffer[1024] = {};
    TVITEMA tv = {};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = buffer;
    tv.cchTextMax = sizeof buffer;
    if (!Send(TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv)))
        return {};
    return buffer;
}

void CTreeView::SetText(HTREEITEM item, const std::string& text) const
{
    TVITEMA tv = {};
    // Fields outside the mask, such as the image and data, stay as they are.
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = const_cast<char*>(text.c_str());
    Send(TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
}

LPARAM CTreeView::Data(HTREEITEM item) const
{
    TVITEMA tv = {};
    tv.mask = TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = item;
    Send(TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
    return tv.lParam;
}

void CTreeView::SetImage(HTREEITEM item, int image) const
{
    TVITEMA tv = {};
    tv.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_HANDLE;
    tv.hItem = item;
    tv.iImage = image;
    tv.iSelectedImage = image;
    Send(TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
}

bool CImageList::Create(int width, int height, UINT flags, int initial, int grow)
{
    // Frees the earlier list, so controls still using its handle must be given the new one.
    Destroy();
    m_list = ImageList_Create(width, height, flags, initial, grow);
    return m_list != nullptr;
}

void CImageList::Destroy()
{
    if (m_list != nullptr)
        ImageList_Destroy(m_list);
    // Lets the destructor run after an explicit Destroy without freeing the list twice.
    m_list = nullptr;
}

int CTabControl::Add(const std::string& text) const
{
    TCITEMA item = {};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<char*>(text.c_str());
    return static_cast<int>(Send(TCM_INSERTITEMA, static_cast<WPARAM>(Count()), reinterpret_cast<LPARAM>(&item)));
}

RECT CTabControl::PageRect() const
{
    RECT rect;
    GetWindowRect(m_hWnd, &rect);
    // Converts the two corners from screen to parent coordinates, the ones SetWindowPos needs for
    // a sibling page. With the parent's client area at (100, 50), a tab control at (110, 80)
    // becomes (10, 30); TCM_ADJUSTRECT with FALSE then shrinks the rectangle to the area inside
    // the tabs.
    MapWindowPoints(HWND_DESKTOP, GetParent(m_hWnd), reinterpret_cast<POINT*>(&rect), 2);
    Send(TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rect));
    return rect;
}

} // namespace ui
