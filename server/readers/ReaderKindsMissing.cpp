// The reader kinds that this build does not have yet: the serial readers.
// Asking for one gives no reader and rc 0x30, so a probe moves on to the next kind and discovery finds nothing there.
#include "server/readers/ReaderKinds.h"

std::unique_ptr<CReader> NewReaderDeLaRue(CK_RV& rc, ReaderAddress, std::uint32_t, ReaderType)
{
    rc = CKR_DEVICE_ERROR;
    return nullptr;
}

std::unique_ptr<CReader> NewReaderActivCard(CK_RV& rc, ReaderAddress, std::uint32_t, std::string_view)
{
    rc = CKR_DEVICE_ERROR;
    return nullptr;
}
