/*
 * Finds readers, polls them for cards and turns each change into slot events for the clients. The
 * constructor brings up the IPC server and then the application handler; Run loops over the reader
 * list that AddReader and RemoveReader maintain, and Terminate takes both down again. A reader's
 * position in that list times the slots per reader gives its first slot id. Run and the auto-cache
 * threads are counted as active calls, so the application handler's shutdown waits for them;
 * SetStop should come first so that Run leaves its sleep at once.
 */
#include "server/core/CardSupervisor.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/IniFile.h"
#include "common/Trace.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Service.h"
#include "platform/Sound.h"
#include "server/core/Announce.h"
#include "server/core/ApplicationHandler.h"
#include "server/core/HandlerIPC.h"
#include "server/core/HandlerSC.h"
#include "server/core/IpcRequest.h"
#include "server/cards/Card.h"

CCardSupervisor::CCardSupervisor(const SupervisorSettings& settings, std::unique_ptr<CReaderDiscovery> readers)
    : m_settings(settings), m_readers(std::move(readers))
{
    m_pollMs = std::max(m_settings.poll, 100);
    // Tick searches PC/SC once per 100 polls, so the seconds of discovery become a number of
    // searches: 60 s at 300 ms is 600 / 300 = 2. A result of 0 means no PC/SC search, -1 no end to
    // them.
    m_pcscPasses = m_settings.detect == -1 ? -1 : m_settings.detect * 10 / m_pollMs;
    if (!m_settings.trace.empty()) {
        // The trace goes only to a file of the server's own: made owner-only
        // when it is new, emptied when ClearTrace says so, and never through a
        // symbolic link or into another account's file put in its place.
        if (platform::PrepareOwnFile(m_settings.trace, m_settings.clearTrace != 0))
            TraceSetPath(m_settings.trace.c_str());
        else
            Announce("The trace file is not the server's own file; nothing is traced\n");
    }
    // Card identification reads the configured card table; its lines (the
    // ATR, the card type found) also go to the console when there is one.
    CCard::SetCardDefinitionFile(m_settings.atrFile.c_str());
    if (AnnounceConsole())
        CCard::SetConsoleWriter(AnnounceConsoleText);
    m_ipc = std::make_unique<CHandlerIPC>();
    m_ipc->SetCommandGroup(m_settings.commandGroup);
    // On failure m_app stays null, which makes Serving() false and turns Run, Tick, AddReader and
    // RemoveReader into no-ops.
    if (m_ipc->Initiate(CHandlerIPC::kModeServer) != CKR_OK) {
        Announce("Unable to initiate the server IPC services\n");
        m_endpointProblem = m_ipc->EndpointProblem();
        return;
    }
    m_app = std::make_unique<CApplicationHandler>(m_settings.pinCount, m_settings.ignorePorts, *m_readers, this);
    m_ipc->SetDispatcher(m_app.get());
    Announce("Card supervisor successfully started\n");
}

// Terminate leaves both pointers null, so after an explicit call nothing is repeated here.
CCardSupervisor::~CCardSupervisor()
{
    if (m_app || m_ipc)
        Terminate();
}

SupervisorSettings SupervisorSettings::Read(bool asService)
{
    SupervisorSettings s;
    // A service is not steered by its caller's environment.
    if (asService)
        platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr);
    CConfigFile config;
    if (asService && !config.Path().empty() && !platform::ServiceMayTrustFile(config.Path())) {
        Announce("The configuration file can be changed by other accounts; the defaults are used\n");
        return s;
    }
    if (config.Open("rb") != ini::kOk)
        return s;
    // Integers go straight into their field: text that is not a number reads as 0.
    auto getInt = [&config](const char* section, const char* key, int& field) {
        // Any result other than a number or bad text, such as a missing key, leaves the field at
        // its default.
        int value = 0;
        int rc = config.GetInt(section, key, &value);
        if (rc == ini::kOk || rc == ini::kNotANumber)
            field = value;
    };
    auto getText = [&config](const char* section, const char* key, std::string& field) {
        char value[260];
        if (config.GetString(section, key, value, sizeof(value)) == ini::kOk)
            field = value;
    };
    getInt("PCSC", "Detect", s.detect);
    getInt("Smart Card Server", "Poll", s.poll);
    getInt("Smart Card Server", "PinCount", s.pinCount);
    // Read through a signed integer because getInt fills an int; the cast back keeps the bits, so
    // -1 in the file becomes 0xFFFFFFFF.
    int ignore = static_cast<int>(s.ignorePorts);
    getInt("Smart Card Server", "IgnorePorts", ignore);
    s.ignorePorts = static_cast<std::uint32_t>(ignore);
    getText("Smart Card Server", "SoundCardInsert", s.soundCardInsert);
    getText("Smart Card Server", "SoundCardRemove", s.soundCardRemove);
    getInt("Smart Card Server", "ClearTrace", s.clearTrace);
    getText("Smart Card Server", "Trace", s.trace);
    // Without an [ATR] "File" key the configuration file itself holds the card table.
    s.atrFile = config.Path();
    getText("ATR", "File", s.atrFile);
    int group = -1;
    getInt("Smart Card Server", "CommandGroup", group);
    s.commandGroup = group;
    return s;
}

void CCardSupervisor::SetStop()
{
    {
        // The flag changes under the lock that Run's wait uses. Otherwise the notification could
        // fall between Run's test of the flag and its sleep, and be lost until the poll interval
        // ends.
        std::lock_guard<std::mutex> g(m_sleepLock);
        m_stop = true;
    }
    m_wake.notify_all();
}

// The counter starts at 0 and afterwards runs from 1 to 100. PC/SC is therefore searched on the
// first call and on every 100th after it (calls 1, 101, 201), about every 30 s at 300 ms, while
// CT-API and serial readers are searched on the first call only.
void CCardSupervisor::Tick()
{
    if (!m_app)
        return;
    if ((m_tick == 0 || m_tick == 100) && m_pcscPasses != 0) {
        m_app->SearchPCSCReaders();
        if (m_pcscPasses != -1)
            --m_pcscPasses;
    }
    if (m_tick == 0) {
        m_app->SearchCTAPIReaders();
        m_app->SearchSerialReaders();
    }
    if (++m_tick > 100)
        m_tick = 1;
}

// The slots that a card event covers: the profile's own count, or the configured slots per reader
// when there is no handler or the profile reports 0.
std::uint32_t CCardSupervisor::m_AppSlots(CHandlerSC* handler) const
{
    std::uint32_t n = handler ? handler->ProfilePinCount() : 0;
    return n != 0 ? n : static_cast<std::uint32_t>(m_app->SlotsPerReader());
}

void CCardSupervisor::Run()
{
    if (!m_app)
        return;
    // A successful EnterCall is paired with the LeaveCall at the end of Run, so the code in
    // between must not return early.
    if (m_app->GoingDown() || !m_app->EnterCall()) {
        Announce("Supervisor thread is going down ...\n");
        return;
    }
    const auto spr = static_cast<std::uint32_t>(m_app->SlotsPerReader());
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_sleepLock);
            m_wake.wait_for(g, std::chrono::milliseconds(m_pollMs), [this] { return m_stop.load(); });
        }
        if (m_stop || m_app->GoingDown()) {
            Announce("Supervisor thread is terminating ...\n");
            break;
        }
        Tick();
        std::uint32_t count;
        {
            std::lock_guard<std::mutex> g(m_lock);
            count = m_count;
        }
        // Readers are still discovered while no client is initialised, but cards are not polled;
        // the presence flags keep their last values until polling resumes.
        if (m_app->InitCount() == 0 || count == 0)
            continue;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The first slot of a row stands for its reader. A suspended reader is left alone, and
            // a card change during the suspension shows at the first poll after it.
            if (m_app->IsSuspended(i * spr))
                continue;
            CHandlerSC* handler;
            {
                std::lock_guard<std::mutex> g(m_lock);
                handler = m_handlers[i];
            }
            // A reader removed since the count was taken leaves a null in the last place.
            if (!handler) {
                m_cardPresent[i] = 0;
                continue;
            }
            // A reader busy with a request (a card that takes long, or one
            // that hangs until its exchange's time limit) is looked at again
            // at the next poll: it does not hold up the others.
            if (!handler->LockFor(false, std::chrono::milliseconds(m_pollMs)))
                continue;
            CK_RV rc = handler->CheckCard();
            std::uint32_t n = m_AppSlots(handler);
            // Events come from the change against m_cardPresent, not from the state itself: a card
            // that stays in gives one insertion event. With 2 slots per reader and a count of 2, a
            // card in reader 1 is announced on slots 2 and 3.
            if (rc == CKR_OK && !m_cardPresent[i]) {
                if (!m_settings.soundCardInsert.empty())
                    platform::PlaySoundFile(m_settings.soundCardInsert);
                for (std::uint32_t a = 0; a < n; ++a)
                    NotifySlotEvent(SLOT_EVENT_CARD_INSERTED, i * spr + a);
                if (m_app->EnterCall()) {
                    // The thread counts as an active call from here, so shutdown waits for it.
                    std::thread([this, handler] { m_AutoCache(handler); }).detach();
                }
                m_cardPresent[i] = 1;
            } else if (rc == CKR_TOKEN_NOT_PRESENT) {
                if (m_cardPresent[i]) {
                    if (!m_settings.soundCardRemove.empty())
                        platform::PlaySoundFile(m_settings.soundCardRemove);
                    for (std::uint32_t a = 0; a < n; ++a)
                        NotifySlotEvent(SLOT_EVENT_CARD_REMOVED, i * spr + a);
                }
                m_cardPresent[i] = 0;
            } else if (rc != CKR_OK) {
                // Any other error clears the flag without a removal event, so the next successful
                // check announces an insertion and starts caching again.
                m_cardPresent[i] = 0;
            }
            handler->Unlock();
        }
    }
    // Going down: the cards that were present go, then every reader goes.
    std::array<CHandlerSC*, 16> handlers;
    std::uint32_t count;
    {
        // Copied so that the events below are sent without holding the list's lock.
        std::lock_guard<std::mutex> g(m_lock);
        handlers = m_handlers;
        count = m_count;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!m_cardPresent[i])
            continue;
        std::uint32_t n = m_AppSlots(handlers[i]);
        for (std::uint32_t a = 0; a < n; ++a)
            NotifySlotEvent(SLOT_EVENT_CARD_REMOVED, i * spr + a);
        m_cardPresent[i] = 0;
    }
    // Reader events cover the configured slots per reader, as in AddReader, whatever the profile's
    // count is.
    for (std::uint32_t i = 0; i < count; ++i)
        for (std::uint32_t a = 0; a < spr; ++a)
            NotifySlotEvent(SLOT_EVENT_READER_REMOVED, i * spr + a);
    // Comes after the last event, because Terminate waits for this call before it releases the
    // application handler and the IPC server that the events need.
    m_app->LeaveCall();
}

void CCardSupervisor::m_AutoCache(CHandlerSC* handler)
{
    // The reader is not locked during these 3 seconds, so requests can use the new card first. The
    // server may start going down meanwhile, hence the test after the sleep; LeaveCall is reached
    // either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    TraceLog("Auto cache started\n");
    if (!m_app->GoingDown() && handler->Lock(true)) {
        handler->ReadCardToCache();
        handler->Unlock();
    }
    TraceLog("Auto cache finished\n");
    m_app->LeaveCall();
}

// The new reader goes to the end of the list: as the third one, with 2 slots per reader, it gets
// position 2 and slots 4 and 5. When the 16 places are taken it is ignored and no event is sent.
void CCardSupervisor::AddReader(CHandlerSC* handler)
{
    if (!m_app)
        return;
    std::uint32_t position;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_count >= m_handlers.size())
            return;
        position = m_count;
        m_handlers[m_count++] = handler;
    }
    const auto spr = static_cast<std::uint32_t>(m_app->SlotsPerReader());
    for (std::uint32_t a = 0; a < spr; ++a)
        NotifySlotEvent(SLOT_EVENT_READER_INSERTED, position * spr + a);
}

// Later readers move down one place together with their card flags, so their slot ids drop by the
// slots per reader. The events name the position held before the move and go straight to the
// clients, without a console line. An unknown handler changes nothing.
void CCardSupervisor::RemoveReader(CHandlerSC* handler)
{
    if (!m_app)
        return;
    std::uint32_t position = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_handlers[i] != handler)
                continue;
            position = i;
            found = true;
            for (std::uint32_t k = i; k + 1 < m_count; ++k) {
                m_handlers[k] = m_handlers[k + 1];
                m_cardPresent[k] = m_cardPresent[k + 1];
            }
            m_handlers[m_count - 1] = nullptr;
            m_cardPresent[m_count - 1] = 0;
            --m_count;
            break;
        }
    }
    if (!found)
        return;
    const auto spr = static_cast<std::uint32_t>(m_app->SlotsPerReader());
    if (m_ipc)
        for (std::uint32_t a = 0; a < spr; ++a)
            m_ipc->SignalEvent(SLOT_EVENT_READER_REMOVED, position * spr + a);
}

// A code outside the four known ones gets no console line but is still signalled to the clients.
void CCardSupervisor::NotifySlotEvent(std::uint32_t code, std::uint32_t slot)
{
    const char* what = nullptr;
    switch (code) {
    case SLOT_EVENT_CARD_INSERTED: what = "Callback CARD INSERTED slot %d\n"; break;
    case SLOT_EVENT_CARD_REMOVED: what = "Callback CARD REMOVED slot %d\n"; break;
    case SLOT_EVENT_READER_INSERTED: what = "Callback READER INSERTED slot %d\n"; break;
    case SLOT_EVENT_READER_REMOVED: what = "Callback READER REMOVED slot %d\n"; break;
    }
    if (what)
        Announce(AnnounceFormat(what, static_cast<int>(slot)));
    if (m_ipc)
        m_ipc->SignalEvent(code, slot);
}

void CCardSupervisor::Terminate()
{
    // The order matters: running calls end while the IPC server still exists, then the server
    // loses its pointer to the application handler, and only then is that handler destroyed. After
    // a failed start there is only the IPC server to release.
    if (m_app) {
        m_app->Terminate();
        // No call reaches the handler once the IPC server has let go of it.
        if (m_ipc)
            m_ipc->SetDispatcher(nullptr);
        m_app.reset();
    }
    m_ipc.reset();
    CCard::SetConsoleWriter(nullptr);
    Announce("Card supervisor successfully terminated\n");
}
