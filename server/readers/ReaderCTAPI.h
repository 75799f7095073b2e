// The CT-API card terminal: a terminal vendor's library (CT_init, CT_close,
// CT_data) loaded at run time by its full path, driven with CT-BCS terminal
// commands.  CCTManager holds the one library of the process, serialises
// every call into it and counts the users of each terminal, so that the
// readers of several ICCs of one terminal share its CT_init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/DynamicLibrary.h"
#include "server/readers/Reader.h"

// --- process-wide settings (discovery reads them from the [CT API] section) ---

struct CtApiSettings {
    std::string library;                       // full path; empty: no CT-API
    std::string initName = "CT_init";
    std::string closeName = "CT_close";
    std::string dataName = "CT_data";
    std::string pinPadList = "SENXS CD770;FIAVA ACURD";
    std::int32_t shareMode = 0;                // 0: a terminal stays initialised between requests
    std::int32_t maxReadBytes = 192;
    std::int32_t maxIcc = 1;
    std::int32_t enterPinTimeOut = 25;         // seconds
};

CtApiSettings CtApiGetSettings();
// Replaces the settings.  A library that is not a full path is refused
// (false) and the settings stay as they were.
bool CtApiSetSettings(const CtApiSettings& settings);

// --- the pieces of the exchange, apart for their tables ---

// A terminal command's status word as CK_RV: 9000, 9001, 6201 -> 0; 6200 ->
// 0xE0; 6700, 6900, 6A00, 6D00, 6E00 -> 5; every other -> 0x30.
CK_RV CtApiStatusResult(std::uint16_t statusWord);
// REQUEST ICC STATUS's status word: 2 card ready, 1 no card, 3 card present, 0 other.
int CtApiIccState(std::uint16_t statusWord);
// The GET STATUS manufacturer answer read into the reader's texts; false when
// it is too short to hold manufacturer and type.
bool CtApiParseTerminalInfo(const std::uint8_t* data, std::size_t length, std::string& manufacturer,
                            std::string& name, std::uint8_t& major, std::uint8_t& minor);
// The PIN-pad form of a card command: `command` (length bytes, room bytes of
// buffer) rebuilt in place for operation 1 (PERFORM VERIFICATION) or 2 and 3
// (MODIFY VERIFICATION DATA).  true with the new length; false when it does
// not fit the buffer or 256 bytes.  Other operations leave it unchanged (true).
bool CtApiPinPadCommand(const PinPadParameters& pinPad, std::uint8_t icc, std::int32_t enterPinTimeOut,
                        std::uint8_t* command, std::size_t& length, std::size_t room);

// --- the library ---

class CCTManager {
public:
    // The process's manager (created on first use, never deleted), its use
    // count + 1 and the library loaded; 0, or -1 when it cannot be loaded.
    static int Instance();
    static CCTManager* Existing();

    // 0, or 5 without a library name, a library that does not load or one
    // without the three entry points.
    int Load();

    // CT_init of a terminal not in use yet; a terminal already initialised by
    // another reader only counts one user more.
    std::int8_t CT_INIT(std::uint16_t terminal, std::uint16_t port);
    // One user less; CT_close when it was the last.
    std::int8_t CT_CLOSE(std::uint16_t terminal);
    std::int8_t CT_DATA(std::uint16_t terminal, std::uint8_t& destination, std::uint8_t& source,
                        std::uint16_t commandLength, const std::uint8_t* command, std::uint16_t& responseLength,
                        std::uint8_t* response);

    // How many readers hold a terminal initialised (for tests).
    int Users(std::uint16_t terminal);

private:
    int m_Load();

    using InitFunction = signed char (*)(unsigned short, unsigned short);
    using CloseFunction = signed char (*)(unsigned short);
    using DataFunction = signed char (*)(unsigned short, unsigned char*, unsigned char*, unsigned short,
                                         unsigned char*, unsigned short*, unsigned char*);

    std::mutex m_lock;
    platform::DynamicLibrary m_library;
    InitFunction m_init = nullptr;
    CloseFunction m_close = nullptr;
    DataFunction m_data = nullptr;
    int m_useCount = 0;
    std::map<std::uint16_t, int> m_users;
    // Terminals whose CT_init runs now, outside the lock.
    std::set<std::uint16_t> m_initialising;
};

class CReaderCTAPI : public CReader {
public:
    // `terminal` is the address less 32: port + (ICC - 1) x 0x10000.  rc 0,
    // or 0x30 when the terminal cannot be initialised or read.
    CReaderCTAPI(CK_RV& rc, ReaderAddress terminal, std::uint32_t baud, std::string_view name);
    ~CReaderCTAPI() override;

    std::uint8_t Icc() const { return m_icc; }

protected:
    bool EnableLock() override;
    bool DisableLock() override;
    bool IsCardPresent() override;
    CK_RV Open(std::uint8_t* atr, std::size_t& length) override;
    CK_RV CloseCard() override;
    CK_RV SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                      std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs) override;

private:
    // A terminal command (destination 1); the exchange's result (0 when the
    // call worked) and the answer in `response`.
    std::int8_t m_Terminal(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                           std::uint16_t& responseLength);
    int m_IccStatus();
    CK_RV m_TerminalInfo();

    std::uint16_t m_terminal = 0;
    std::uint16_t m_port = 0;
    std::uint8_t m_icc = 1;
    bool m_initialised = false;
    std::int32_t m_shareMode = 0;
    std::int32_t m_enterPinTimeOut = 25;
};
