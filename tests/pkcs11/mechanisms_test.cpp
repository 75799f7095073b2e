// The software mechanism table: each row makes an engine of its own mechanism,
// no mechanism has two rows, and the file tokens' mechanisms are rows of it.
#include "pkcs11/Mechanisms.h"

#include <gtest/gtest.h>

#include <set>

#include "pkcs11/Engine.h"

namespace {

TEST(Mechanisms, EveryRowMakesAnEngineOfItsOwnMechanism)
{
    std::set<CK_MECHANISM_TYPE> seen;
    for (const MechanismRow& row : SoftwareMechanisms()) {
        EXPECT_TRUE(seen.insert(row.type).second) << "two rows for 0x" << std::hex << row.type;
        EXPECT_EQ(FindMechanism(row.type), &row);
        EXPECT_NE(row.info.flags, 0u) << std::hex << row.type;
        EXPECT_LE(row.info.ulMinKeySize, row.info.ulMaxKeySize) << std::hex << row.type;
        const std::unique_ptr<CEngine> engine = MakeEngine(row, nullptr);
        ASSERT_NE(engine, nullptr) << std::hex << row.type;
        EXPECT_EQ(engine->GetMechanism(), row.type);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(Mechanisms, FileTokenMechanismsAreRsaRowsAndUnknownOnesHaveNone)
{
    for (CK_MECHANISM_TYPE type : kFileTokenMechanisms) {
        const MechanismRow* row = FindMechanism(type);
        ASSERT_NE(row, nullptr) << std::hex << type;
        EXPECT_LE(row->info.ulMaxKeySize, 4096u);
    }
    EXPECT_EQ(FindMechanism(CKM_RC5_CBC), nullptr);
    EXPECT_EQ(FindMechanism(CKM_VENDOR_DEFINED), nullptr);
}

} // namespace
