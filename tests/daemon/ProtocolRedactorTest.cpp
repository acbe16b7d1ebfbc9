#include "ProtocolRedactor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace torvaned {
namespace {

TEST(ProtocolRedactorTest, HidesPasswordsAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"$MyPass hunter2|", "$MyPass <hidden>|"},
        {"$Key abc|$MyPass hunter2|$Version 1,0091|", "$Key abc|$MyPass <hidden>|$Version 1,0091|"},
        {"$MyPass with blanks and $ signs", "$MyPass <hidden>"},
        {"HPAS QQSQOF5LSVSEVZJ7MFR4NNMVJLC6WFWUZAU55NY\n", "HPAS <hidden>\n"},
        {"BINF AAAA NIme\nHPAS ABCD\n", "BINF AAAA NIme\nHPAS <hidden>\n"},
        {"DPAS AAAA BBBB XYZ", "DPAS <hidden>"},
        // Chat that merely mentions the words keeps its text.
        {"BMSG AAAA my\\sHPAS\\sis PAS here", "BMSG AAAA my\\sHPAS\\sis PAS here"},
        {"$To: x From: y $<y> $MyPass secret|", "$To: x From: y $<y> $MyPass <hidden>|"},
        {"HSUP ADBASE ADTIGR\n", "HSUP ADBASE ADTIGR\n"},
        {"", ""},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(ProtocolRedactor::redact(line), expected) << line;
    }
}

// The private ID proves the client identity derived from it: whoever reads it can log in as us.
TEST(ProtocolRedactorTest, HidesTheAdcPrivateId) {
    const std::string pid = "QQSQOF5LSVSEVZJ7MFR4NNMVJLC6WFWUZAU55NY";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"BINF AAAA IDCID PD" + pid + " NIme\n", "BINF AAAA IDCID PD<hidden> NIme\n"},
        {"BINF AAAA PD" + pid + "\n", "BINF AAAA PD<hidden>\n"},
        // A session id may begin with the letters; only the named parameter is hidden.
        {"BINF PDAB IDCID PD" + pid + "\n", "BINF PDAB IDCID PD<hidden>\n"},
        {"HSUP ADBASE\nBINF AAAA PD" + pid + " SS0\nHPAS x\n", "HSUP ADBASE\nBINF AAAA PD<hidden> SS0\nHPAS <hidden>\n"},
        {"BINF AAAA NIPD" + pid + " DEa\\sPDb\n", "BINF AAAA NIPD" + pid + " DEa\\sPDb\n"},
        {"BMSG AAAA BINF\\sAAAA\\sPDx\n", "BMSG AAAA BINF\\sAAAA\\sPDx\n"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(ProtocolRedactor::redact(line), expected) << line;
    }
}

} // namespace
} // namespace torvaned
