// What the profile tests read back from a profile: bytes as upper-case hex, and
// the objects an enumeration lists, each with buffers of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/profiles/Profile.h"

namespace profiletest {

inline std::string HexOf(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}
inline std::string HexOf(const std::vector<uint8_t>& v) { return HexOf(v.data(), v.size()); }

// One enumeration answer.
struct Listed {
    CK_RV rv = 0;
    std::string path, id, label;
    uint32_t offset = 0, length = 0, flags = 0;
};

// Runs one enumeration step, `step(ProfileObjectRecord*)`, with 64-byte buffers.
template <class Step>
Listed Next(Step step)
{
    uint8_t path[64], id[64], label[64];
    ProfileObjectRecord r;
    r.path = path;
    r.pathLength = sizeof path;
    r.id = id;
    r.idLength = sizeof id;
    r.label = label;
    r.labelLength = sizeof label;
    Listed l;
    l.rv = step(&r);
    if (l.rv == CKR_OK) {
        l.path = HexOf(path, r.pathLength);
        l.id = HexOf(id, r.idLength);
        l.label.assign(reinterpret_cast<char*>(label), r.labelLength);
        l.offset = r.offset;
        l.length = r.length;
        l.flags = r.flags;
    }
    return l;
}

// Every object an enumeration, `step(ProfileObjectRecord*, uint8_t* cursor)`,
// lists from the start (at most 20), without the pseudo objects whose path
// starts with FF (serial number, encrypted PINs).
template <class Step>
std::vector<Listed> All(Step step)
{
    std::vector<Listed> out;
    for (uint8_t c = 0; out.size() < 20;) {
        Listed l = Next([&](ProfileObjectRecord* r) { return step(r, &c); });
        if (l.rv != CKR_OK)
            break;
        if (l.path.compare(0, 2, "FF") == 0)
            continue;
        out.push_back(std::move(l));
    }
    return out;
}

} // namespace profiletest
