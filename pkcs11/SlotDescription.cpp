/*
 * Fits a path into a fixed-width field without a terminating zero, cutting out its middle when it
 * is too long.
 */
#include "pkcs11/SlotDescription.h"

#include <cstring>
#include <string_view>

void ShortenSlotDescription(const char* path, CK_UTF8CHAR* description, std::size_t width)
{
    std::memset(description, ' ', width);
    const std::string_view text(path);
    if (text.size() <= width) {
        std::memcpy(description, text.data(), text.size());
        return;
    }
    std::size_t prefix = 0;
    if (text.size() >= 3 && text[1] == ':' && text[2] == '\\')
        prefix = 3;
    else if (text[0] == '/')
        prefix = 1;
    // Without room for prefix and dots, the field stays blank.
    if (width < prefix + 3)
        return;
    std::memcpy(description, text.data(), prefix);
    std::memcpy(description + prefix, "...", 3);
    const std::size_t room = width - (prefix + 3);
    // With width 16, "/home/user/tokens/card.tok" has room for 12, giving "ens/card.tok"; cutting
    // at the separator yields "/.../card.tok" and three blanks.
    const std::string_view tail = text.substr(text.size() - room);
    std::size_t from = tail.find('\\');
    if (from == std::string_view::npos)
        from = tail.find('/');
    if (from == std::string_view::npos)
        return;
    const std::string_view kept = tail.substr(from);
    std::memcpy(description + prefix + 3, kept.data(), kept.size());
}
