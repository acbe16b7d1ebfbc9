/*
 * Checks which protocol features a ConnectionManager announces and how it reads those a peer
 * names. Announced lists come from a manager built under chosen settings, and the tests compare
 * them whole, so order counts as well as content. The reading side needs no manager: static
 * functions turn NMDC names or an ADC SUP command into connection flags plus a few booleans,
 * checked row by row from tables.
 */
#include <torvane/AdcCommand.h>
#include <torvane/ConnectionManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Names = std::vector<std::string>;

class ConnectionManagerFeaturesTest : public ::testing::Test {
protected:
    static SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // The lists are built when the manager is made.
    static std::unique_ptr<ConnectionManager> managerWith(bool uploadBundles) {
        settings().setBool(SettingsManager::UseUploadBundles, uploadBundles);
        // The caller owns the manager and it is not the singleton, so a test can hold two built
        // under different settings side by side.
        return std::make_unique<ConnectionManager>();
    }

    // Parameters go in exactly as given, so each case must spell out its own two-letter prefix,
    // such as AD or RM.
    static AdcCommand sup(const Names& params) {
        AdcCommand command(AdcCommand::CMD_SUP, AdcCommand::TYPE_CLIENT);
        for (const auto& param : params)
            command.addParam(param);
        return command;
    }

    // Declared before the instances, so the directory exists before the settings manager is made
    // and outlives it.
    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager> instances;
};

TEST_F(ConnectionManagerFeaturesTest, AnnouncedListsFollowTheSettings) {
    const Names adcBase{"ADBAS0", "ADBASE", "ADBZIP", "ADTIGR", "ADMCN1", "ADCPMI"};
    const Names nmdcBase{"MiniSlots", "XmlBZList", "ADCGet", "TTHL", "TTHF"};

    auto withBundles = managerWith(true);
    // Switched off after the manager is made, yet the lists below must already lack the
    // compression names.
    settings().setBool(SettingsManager::CompressTransfers, false);
    Names expected = adcBase;
    expected.push_back("ADUBN1");
    EXPECT_EQ(withBundles->getAdcFeatures(), expected);
    EXPECT_EQ(withBundles->getNmdcFeatures(), nmdcBase);

    // Compression is read at every send and comes last.
    settings().setBool(SettingsManager::CompressTransfers, true);
    expected.push_back("ADZLIG");
    EXPECT_EQ(withBundles->getAdcFeatures(), expected);
    Names nmdcCompressed = nmdcBase;
    nmdcCompressed.push_back("ZLIG");
    EXPECT_EQ(withBundles->getNmdcFeatures(), nmdcCompressed);

    // Upload bundles are read only when the manager is made.
    auto withoutBundles = managerWith(false);
    // Turning the setting on now must not add ADUBN1 to a manager built without it; compression is
    // still on from above, so ADZLIG stays.
    settings().setBool(SettingsManager::UseUploadBundles, true);
    expected = adcBase;
    expected.push_back("ADZLIG");
    EXPECT_EQ(withoutBundles->getAdcFeatures(), expected);
}

TEST_F(ConnectionManagerFeaturesTest, NmdcNamesGiveTheirFlags) {
    // The six names of the first row give the six bits of 0x1f80. In the second, ADCGet and TTHF
    // account for 0x1200, and TORVANE shows only in sameFamily.
    const struct {
        Names names;
        Flags::MaskType flags;
        bool sameFamily;
    } cases[] = {
        {{"MiniSlots", "XmlBZList", "ADCGet", "TTHL", "TTHF", "ZLIG"}, 0x1f80, false},
        {{"ADCGet", "TTHF", "TORVANE"}, 0x1200, true},
        // ADC names count only on ADC connections.
        {{"BASE", "BAS0", "TIGR", "MCN1", "UBN1", "CPMI", "BZIP"}, 0, false},
        {{"minislots", "Unknown"}, 0, false},
    };
    for (const auto& c : cases) {
        const auto features = ConnectionManager::readNmdcFeatures(c.names);
        EXPECT_EQ(features.flags, c.flags) << ::testing::PrintToString(c.names);
        EXPECT_EQ(features.sameFamily, c.sameFamily) << ::testing::PrintToString(c.names);
    }
}

TEST_F(ConnectionManagerFeaturesTest, AdcNamesGiveTheirFlagsAndValidity) {
    // ADBAS0 alone implies tiger, while ADBASE needs ADTIGR beside it. ADTIGR adds no flag of its
    // own, and the 0x100 of ADBZIP is already part of 0x1b80.
    const struct {
        Names params;
        Flags::MaskType flags;
        bool base;
        bool tiger;
    } cases[] = {
        {{"ADBASE", "ADTIGR"}, UserConnection::FLAGS_ADC_BASE, true, true},
        {{"ADBAS0"}, 0x1b80, true, true},
        {{"ADBASE"}, 0x1b80, true, false},
        {{"ADTIGR", "ADBZIP"}, 0x100, false, true},
        {{"ADBASE", "ADTIGR", "ADZLIG", "ADMCN1", "ADUBN1", "ADCPMI"}, 0x1b80 | 0x400 | 0x4000 | 0x10000 | 0x20000, true, true},
        // Without the prefix, or NMDC names with it, nothing.
        {{"BASE", "TIGR", "ZLIG"}, 0, false, false},
        {{"ADMiniSlots", "MiniSlots", "ADTTHF", "ADADCGet"}, 0, false, false},
        {{"RMBASE"}, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto features = ConnectionManager::readAdcFeatures(sup(c.params));
        EXPECT_EQ(features.flags, c.flags) << ::testing::PrintToString(c.params);
        EXPECT_EQ(features.base, c.base) << ::testing::PrintToString(c.params);
        EXPECT_EQ(features.tiger, c.tiger) << ::testing::PrintToString(c.params);
    }
}

} // namespace
} // namespace vesk
