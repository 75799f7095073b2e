// A reader discovery double for the card-server tests: readers that the test
// adds, each with a card that the test inserts and removes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/core/ReaderDiscovery.h"
#include "server/readers/Reader.h"

namespace tolvex_test {

// Replaces reader hardware with objects that a test controls. The discovery object keeps a list of
// named entries, reports them as found readers and builds a reader for a name on request. One
// FakeCard is shared by the test, the list entry and the readers built from it, so a flag the test
// flips shows at the reader's next presence query. The flags are atomic because they are read and
// written without the discovery object's mutex.
struct FakeCard {
    std::atomic<bool> present{false};
    // The reader throws when asked for the card (a failing allocation deep inside a request).
    std::atomic<bool> throws{false};
};

class FakeReader final : public CReader {
public:
    FakeReader(ReaderAddress address, std::string name, std::shared_ptr<FakeCard> card)
        : CReader(address, 0), m_card(std::move(card))
    {
        // Inherited members cannot stand in this class's initializer list, so they are assigned in
        // the body.
        m_name = std::move(name);
        m_manufacturer = "Fake Readers Inc.";
        m_type = ReaderType::PCSC;
    }

protected:
    bool IsCardPresent() override
    {
        // Tested before presence, so the exception comes even while the card is absent.
        if (m_card->throws)
            throw std::length_error("vector");
        return m_card->present;
    }

private:
    std::shared_ptr<FakeCard> m_card;
};

class FakeDiscovery final : public CReaderDiscovery {
public:
    // Adds a PC/SC reader that the next search finds; its card starts absent.
    std::shared_ptr<FakeCard> AddReader(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto card = std::make_shared<FakeCard>();
        m_readers.push_back({name, card});
        return card;
    }

    CK_RV Search(ReaderSearch kind, const std::vector<KnownReader>& known, std::size_t room, std::uint32_t,
                 std::vector<FoundReader>& found) override
    {
        // Only a PC/SC search reaches the list; CTAPI reports a device error, other kinds succeed
        // with nothing added, and neither is counted.
        if (kind != ReaderSearch::PCSC)
            return kind == ReaderSearch::CTAPI ? CKR_DEVICE_ERROR : CKR_OK;
        std::lock_guard<std::mutex> g(m_lock);
        ++searches;
        for (const auto& r : m_readers) {
            bool isKnown = false;
            for (const auto& k : known)
                isKnown = isKnown || k.name == r.name;
            // The limit covers entries already in the caller's vector: with room 2 and one entry
            // present, one more fits.
            if (isKnown || found.size() >= room)
                continue;
            FoundReader f;
            f.name = r.name;
            f.manufacturer = "Fake Readers Inc.";
            f.versionMajor = 1;
            f.versionMinor = 7;
            f.type = static_cast<int>(ReaderType::PCSC);
            found.push_back(f);
        }
        return CKR_OK;
    }

    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                    std::uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        rc = CKR_OK;
        // By now rc holds CKR_OK, so only the exception tells of this failure; unwinding releases
        // the mutex.
        if (createThrows)
            throw std::bad_alloc();
        for (const auto& r : m_readers)
            if (r.name == name)
                return std::make_unique<FakeReader>(address, name, r.card);
        // An unknown name gives null with rc still CKR_OK, so the result code alone does not prove
        // that a reader exists.
        return nullptr;
    }

    int searches = 0;
    std::atomic<bool> createThrows{false};

private:
    struct Entry {
        std::string name;
        std::shared_ptr<FakeCard> card;
    };
    // Held by AddReader, Search and Create, so a test can add readers while another thread
    // searches.
    std::mutex m_lock;
    std::vector<Entry> m_readers;
};

} // namespace tolvex_test
