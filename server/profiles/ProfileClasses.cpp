// The profile classes of this build, by ProfileType.  A new profile class adds
// its maker here; a type without one is recognised by the factory and ends
// with the generic profile:
//   Seis1     CProfileSEIS1          Seis2   CProfileSEIS2
//   Pkcs15    CProfilePKCS15         GalactIC CProfileGalactIC (keeps the AID)
//   Fixed     CProfileFixed          Sim     CProfileGSM
//   Signtrust CProfileSigntrust      Zka     CProfileHVB
//   None and Utimaco never have a class.
#include "server/profiles/ProfileFactory.h"
#include "server/profiles/ProfileFixed.h"
#include "server/profiles/ProfileGalactIC.h"
#include "server/profiles/ProfileGSM.h"
#include "server/profiles/ProfileSEIS1.h"
#include "server/profiles/ProfileSEIS2.h"
#include "server/profiles/ProfileSigntrust.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

namespace {
std::unique_ptr<CProfile> MakePkcs15(CCard* card, const std::uint8_t*, std::uint32_t)
{
    return std::make_unique<CProfilePKCS15>(card);
}
std::unique_ptr<CProfile> MakeGalactIC(CCard* card, const std::uint8_t* aid, std::uint32_t aidLength)
{
    return std::make_unique<CProfileGalactIC>(card, aid, aidLength);
}
template <class Profile>
std::unique_ptr<CProfile> MakeFor(CCard* card, const std::uint8_t*, std::uint32_t)
{
    return std::make_unique<Profile>(card);
}
} // namespace

const ProfileClassTable& BuiltInProfileClasses()
{
    static const ProfileClassTable table = [] {
        ProfileClassTable t;
        t.makers[static_cast<std::uint32_t>(ProfileType::Pkcs15)] = MakePkcs15;
        t.makers[static_cast<std::uint32_t>(ProfileType::Seis1)] = MakeFor<CProfileSEIS1>;
        t.makers[static_cast<std::uint32_t>(ProfileType::Seis2)] = MakeFor<CProfileSEIS2>;
        t.makers[static_cast<std::uint32_t>(ProfileType::GalactIC)] = MakeGalactIC;
        t.makers[static_cast<std::uint32_t>(ProfileType::Fixed)] = MakeFor<CProfileFixed>;
        t.makers[static_cast<std::uint32_t>(ProfileType::Sim)] = MakeFor<CProfileGSM>;
        t.makers[static_cast<std::uint32_t>(ProfileType::Signtrust)] = MakeFor<CProfileSigntrust>;
        t.makers[static_cast<std::uint32_t>(ProfileType::Zka)] = MakeFor<CProfileHVB>;
        return t;
    }();
    return table;
}
