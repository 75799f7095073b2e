// Message maps: a dialog class lists which member handles which message in one
// table instead of a switch in a window procedure.  The class overrides
// GetMessageMap and answers its table:
//
//   ui::MessageMap CGreetDlg::GetMessageMap() const
//   {
//       static const ui::MessageEntry entries[] = {
//           ui::OnCommand(IDC_GREET, &CGreetDlg::OnGreet),                 // BN_CLICKED
//           ui::OnCommand(IDC_NAME, EN_KILLFOCUS, &CGreetDlg::OnNameDone), // any WM_COMMAND code
//           ui::OnCommandRange(IDC_PORT1, IDC_PORT8, &CGreetDlg::OnPort),  // void (UINT id)
//           ui::OnNotify(IDC_LIST, NM_DBLCLK, &CGreetDlg::OnListDblClk),   // LRESULT (NMHDR*)
//           ui::OnMessage(WM_TIMER, &CGreetDlg::OnTimer),                  // LRESULT (WPARAM, LPARAM)
//       };
//       return entries;
//   }
//
// The first entry that matches a message handles it; IDOK and IDCANCEL that no
// entry takes go to CDialog::OnOK and OnCancel.  Handlers are members of a class
// derived from CDialog (single, non-virtual inheritance), so their pointers convert
// to pointers to CDialog members.
#pragma once

#include <windows.h>

#include <cstddef>

namespace ui {

class CDialog;

enum class MessageKind {
    Command,      // WM_COMMAND from a control or menu id in [first, last] with `code`
    CommandRange, // the same, the handler gets the id
    Notify,       // WM_NOTIFY from a control id in [first, last] with `code`
    Message,      // any other message
};

using CommandHandler = void (CDialog::*)();
using CommandRangeHandler = void (CDialog::*)(UINT id);
using NotifyHandler = LRESULT (CDialog::*)(NMHDR* header);
using MessageHandler = LRESULT (CDialog::*)(WPARAM wParam, LPARAM lParam);

struct MessageEntry {
    MessageKind kind;
    UINT message; // WM_COMMAND, WM_NOTIFY or the message itself
    UINT code;    // notification code (WM_COMMAND's high word, NMHDR::code)
    UINT first;   // control id range
    UINT last;
    CommandHandler command = nullptr;
    CommandRangeHandler commandRange = nullptr;
    NotifyHandler notify = nullptr;
    MessageHandler handler = nullptr;
};

// One class's table.
struct MessageMap {
    MessageMap() = default;
    template <std::size_t N>
    MessageMap(const MessageEntry (&table)[N]) : entries(table), count(N)
    {
    }
    const MessageEntry* entries = nullptr;
    std::size_t count = 0;
};

// A button click, menu command or accelerator (notification code 0, BN_CLICKED;
// or 1 without a control).
template <class T>
MessageEntry OnCommand(UINT id, void (T::*fn)())
{
    return {MessageKind::Command, WM_COMMAND, BN_CLICKED, id, id, static_cast<CommandHandler>(fn)};
}

// A WM_COMMAND notification: EN_KILLFOCUS, CBN_SELCHANGE, LBN_DBLCLK, ...
template <class T>
MessageEntry OnCommand(UINT id, UINT code, void (T::*fn)())
{
    return {MessageKind::Command, WM_COMMAND, code, id, id, static_cast<CommandHandler>(fn)};
}

// Clicks of the buttons first..last (a row of check boxes), the handler gets the id.
template <class T>
MessageEntry OnCommandRange(UINT first, UINT last, void (T::*fn)(UINT))
{
    MessageEntry e{MessageKind::CommandRange, WM_COMMAND, BN_CLICKED, first, last};
    e.commandRange = static_cast<CommandRangeHandler>(fn);
    return e;
}

// A WM_NOTIFY notification (TCN_SELCHANGE, NM_DBLCLK, LVN_ITEMCHANGED, ...); the
// handler's result is the message's result.
template <class T>
MessageEntry OnNotify(UINT id, UINT code, LRESULT (T::*fn)(NMHDR*))
{
    MessageEntry e{MessageKind::Notify, WM_NOTIFY, code, id, id};
    e.notify = static_cast<NotifyHandler>(fn);
    return e;
}

// Any other message (WM_TIMER, WM_PAINT, WM_APP + n, ...); the handler's result is
// the message's result.
template <class T>
MessageEntry OnMessage(UINT message, LRESULT (T::*fn)(WPARAM, LPARAM))
{
    MessageEntry e{MessageKind::Message, message, 0, 0, 0};
    e.handler = static_cast<MessageHandler>(fn);
    return e;
}

} // namespace ui
