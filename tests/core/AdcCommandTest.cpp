/*
 * Checks how ADC command lines are parsed and written, in the plain form and in the "$ADC" tunnel
 * form used on NMDC connections. Tables of lines go through the parsing constructor and are
 * compared with the expected fields or error texts; commands built in code go through toString and
 * are compared character by character. A round trip then ties both directions together. The last
 * part feeds raw lines to a small handler class and looks at which calls arrive.
 */
#include <torvane/AdcCommand.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vesk::AdcCommand;
using vesk::CID;
using vesk::ParseException;

namespace {

using Params = std::vector<std::string>;

// Gives the text of the ParseException, or an empty string when the line parses. A line that is
// wrongly accepted therefore shows up as a mismatch with the expected text. Exceptions of another
// type are not caught and fail the calling test.
std::string parseError(const std::string& line, bool nmdc) {
    try {
        AdcCommand command(line, nmdc);
    } catch (const ParseException& e) {
        return e.getError();
    }
    return "";
}

const uint32_t AAAB = AdcCommand::toSID("AAAB");
const uint32_t AAAC = AdcCommand::toSID("AAAC");

} // namespace

TEST(AdcCommandTest, CommandValuesPackTheNameFirstLetterLowest) {
    // The first letter sits in the lowest byte: for STA, 'S' is 0x53, 'T' is 0x54 and 'A' is 0x41,
    // which gives 0x415453. SIDs are packed the same way with four letters.
    EXPECT_EQ(AdcCommand::CMD_STA, 0x415453u);
    EXPECT_EQ(AdcCommand::CMD_INF, 0x464E49u);
    EXPECT_EQ(AdcCommand::CMD_SCH, 0x484353u);
    EXPECT_EQ(AdcCommand::toSID("ABCD"), 0x44434241u);
    EXPECT_EQ(AdcCommand::fromSID(0x44434241u), "ABCD");
}

TEST(AdcCommandTest, MalformedLinesFailWithTheirTexts) {
    // Backslashes are doubled for C++, so "a\\x" is a, backslash, x in the line itself. A feature
    // is a sign and four characters, so "+TCP" is one short. A backslash before a real space or
    // line feed is an error here because these rows are not in tunnel form, where it is a valid
    // escape.
    const struct {
        std::string line;
        bool nmdc;
        std::string error;
    } cases[] = {
        {"", false, "Too short"},
        {"BIN", false, "Too short"},
        {"$ADCGE", true, "Too short"},
        {"XINF", false, "Invalid type"},
        {"binf AAAB", false, "Invalid type"},
        {"BINF AAA NInick", false, "Invalid SID length"},
        {"BINF AAAAB NInick", false, "Invalid SID length"},
        {"DMSG AAAB AAC hi", false, "Invalid SID length"},
        {"BINF", false, "Missing from_sid"},
        {"EMSG", false, "Missing from_sid"},
        {"FSCH", false, "Missing from_sid"},
        {"DMSG AAAB", false, "Missing to_sid"},
        {"EMSG AAAB", false, "Missing to_sid"},
        {"FSCH AAAB +TCP ANx", false, "Invalid feature length"},
        {"FSCH AAAB", false, "Missing feature"},
        {"HMSG a\\x", false, "Unknown escape"},
        {"HMSG a\\ b", false, "Unknown escape"},
        {"HMSG a\\\nb", false, "Unknown escape"},
        {"HMSG a\\", false, "Escape at eol"},
        {"$ADCGET a\\", true, "Escape at eol"},
        {"$ADCGET a\\s\\x", true, "Unknown escape"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(parseError(tc.line, tc.nmdc), tc.error) << tc.line;
}

TEST(AdcCommandTest, ParsesEachTypeHeader) {
    const struct {
        std::string line;
        char type;
        uint32_t command;
        uint32_t from;
        uint32_t to;
        Params params;
    } cases[] = {
        {"ISTA 000 ok", 'I', AdcCommand::CMD_STA, AdcCommand::HUB_SID, 0, {"000", "ok"}},
        {"BINF AAAB NInick", 'B', AdcCommand::CMD_INF, AAAB, 0, {"NInick"}},
        {"DMSG AAAB AAAC hi", 'D', AdcCommand::CMD_MSG, AAAB, AAAC, {"hi"}},
        {"EMSG AAAB AAAC hi PMAAAB", 'E', AdcCommand::CMD_MSG, AAAB, AAAC, {"hi", "PMAAAB"}},
        {"FSCH AAAB +TCP4 ANx", 'F', AdcCommand::CMD_SCH, AAAB, 0, {"ANx"}},
        {"FSCH AAAB +TCP4-NAT0", 'F', AdcCommand::CMD_SCH, AAAB, 0, {}},
        {"HSUP ADBASE", 'H', AdcCommand::CMD_SUP, 0, 0, {"ADBASE"}},
        {"CGET file x 0 -1", 'C', AdcCommand::CMD_GET, 0, 0, {"file", "x", "0", "-1"}},
        {"URES LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ SI1", 'U', AdcCommand::CMD_RES, 0, 0,
         {"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", "SI1"}},
        {"HMSG  x", 'H', AdcCommand::CMD_MSG, 0, 0, {"", "x"}},
        {"HMSG x ", 'H', AdcCommand::CMD_MSG, 0, 0, {"x"}},
        {"HMSG a\\sb\\nc\\\\d", 'H', AdcCommand::CMD_MSG, 0, 0, {"a b\nc\\d"}},
        {"HMSG a|b\nc", 'H', AdcCommand::CMD_MSG, 0, 0, {"a|b\nc"}},
        {"IQUI", 'I', AdcCommand::CMD_QUI, AdcCommand::HUB_SID, 0, {}},
    };
    for (const auto& tc : cases) {
        const AdcCommand command(tc.line, false);
        EXPECT_EQ(command.getType(), tc.type) << tc.line;
        EXPECT_EQ(command.getCommand(), tc.command) << tc.line;
        EXPECT_EQ(command.getFrom(), tc.from) << tc.line;
        EXPECT_EQ(command.getTo(), tc.to) << tc.line;
        EXPECT_EQ(command.getParameters(), tc.params) << tc.line;
        // Holds for the F rows too: the feature list of a received line appears neither here nor
        // among the parameters.
        EXPECT_EQ(command.getFeatures(), "") << tc.line;
    }
}

TEST(AdcCommandTest, ParsesTheTunnelForm) {
    // The tunnel form accepts both kinds of escape: backslash plus a real space or line feed, and
    // the plain form's \s and \n.
    const AdcCommand command("$ADCGET a\\ b c\\sd e\\\nf g\\nh", true);
    EXPECT_EQ(command.getType(), AdcCommand::TYPE_CLIENT);
    EXPECT_EQ(command.getCommand(), AdcCommand::CMD_GET);
    EXPECT_EQ(command.getParameters(), (Params{"a b", "c d", "e\nf", "g\nh"}));

    EXPECT_TRUE(AdcCommand("$ADCSND", true).getParameters().empty());
}

TEST(AdcCommandTest, WritesEachTypeHeader) {
    const uint32_t own = AdcCommand::toSID("ABCD");
    // Builds the same message for each type, so that only the header differs. The target SID shows
    // up only for D and E, the features only for F.
    const auto line = [own](char type, uint32_t to = 0, const std::string& features = "") {
        AdcCommand command(AdcCommand::CMD_MSG, to, type);
        command.setFeatures(features);
        command.setFrom(AdcCommand::toSID("ZZZZ")); // the header takes the given SID, never this
        command.addParam("hi");
        return command.toString(own);
    };
    EXPECT_EQ(line('B'), "BMSG ABCD hi\n");
    EXPECT_EQ(line('C'), "CMSG hi\n");
    EXPECT_EQ(line('D', AAAC), "DMSG ABCD AAAC hi\n");
    EXPECT_EQ(line('E', AAAC), "EMSG ABCD AAAC hi\n");
    EXPECT_EQ(line('F', 0, "+TCP4-NAT0"), "FMSG ABCD +TCP4-NAT0 hi\n");
    EXPECT_EQ(line('H'), "HMSG hi\n");
    EXPECT_EQ(line('I'), "IMSG hi\n");
    EXPECT_EQ(line('U'), "UMSG hi\n");
}

TEST(AdcCommandTest, WritesAPrivateMessage) {
    AdcCommand command(AdcCommand::CMD_MSG, AAAC, AdcCommand::TYPE_DIRECT);
    command.addParam("hello there").addParam("PM", "AAAB");
    EXPECT_EQ(command.toString(AAAB), "DMSG AAAB AAAC hello\\sthere PMAAAB\n");
    // Without a SID argument the header is the type and name alone: even the target given to the
    // constructor is left out.
    EXPECT_EQ(command.toString(), "DMSG hello\\sthere PMAAAB\n");
    EXPECT_EQ(command.getTypeAndName(), "DMSG");
}

TEST(AdcCommandTest, WritesTheUdpAndTunnelForms) {
    CID cid;
    AdcCommand command(AdcCommand::CMD_RES, AdcCommand::TYPE_UDP);
    command.addParam("SI", "10").addParam("FN", "a b\\c");
    // A default CID is written as 39 times 'A'.
    EXPECT_EQ(command.toString(cid), "URES " + std::string(39, 'A') + " SI10 FNa\\sb\\\\c\n");
    EXPECT_EQ(command.getHeaderString(cid), "URES " + std::string(39, 'A'));
    // The tunnel header is "$ADC" and the command name whatever the type: neither the U nor the
    // SID passed in is written.
    EXPECT_EQ(command.toString(AAAB, true), "$ADCRES SI10 FNa\\ b\\\\c|");
    EXPECT_EQ(AdcCommand(AdcCommand::CMD_SND, AdcCommand::TYPE_CLIENT).getParamString(true), "|");
    EXPECT_EQ(AdcCommand(AdcCommand::CMD_SND, AdcCommand::TYPE_CLIENT).getParamString(false), "\n");
}

TEST(AdcCommandTest, EscapesBothForms) {
    EXPECT_EQ(AdcCommand::escape("a b\nc\\d|e", false), "a\\sb\\nc\\\\d|e");
    EXPECT_EQ(AdcCommand::escape("a b\nc\\d|e", true), "a\\ b\\\nc\\\\d&#124;e");
}

// The peer reads an NMDC connection up to each "|": one inside a parameter would end the command
// there and make the rest a command of its own.
TEST(AdcCommandTest, TunnelFormHasNoSeparatorBeforeItsEnd) {
    AdcCommand get(AdcCommand::CMD_GET, AdcCommand::TYPE_CLIENT);
    get.addParam("list").addParam("/a|$Send|/").addParam("0").addParam("-1");
    const std::string line = get.toString(0, true);
    EXPECT_EQ(line, "$ADCGET list /a&#124;$Send&#124;/ 0 -1|");
    // The first "|" found is also the last character, so there is exactly one.
    EXPECT_EQ(line.find('|'), line.size() - 1);
}

TEST(AdcCommandTest, WrittenLinesParseBackToTheSameParameters) {
    // The empty parameter stands in the middle on purpose: at the end it would leave only a
    // trailing space, which parses to nothing. "\\s literal" checks that a backslash already in
    // the text is not read back as an escaped space.
    const Params params{"plain", "", "with space", "line\nfeed", "back\\slash", "\\s literal", " \n\\ ", "/a|b/"};
    for (const bool nmdc : {false, true}) {
        AdcCommand written(AdcCommand::CMD_MSG, AdcCommand::TYPE_HUB);
        for (const auto& param : params)
            written.addParam(param);
        // The parser expects a line without its terminator. Left on, a line feed would become part
        // of the last parameter.
        std::string line = written.toString(0, nmdc);
        line.pop_back(); // the terminator
        const AdcCommand parsed(line, nmdc);
        EXPECT_EQ(parsed.getParameters(), params) << nmdc;
        EXPECT_EQ(parsed.getCommand(), AdcCommand::CMD_MSG);
    }
}

TEST(AdcCommandTest, StatusCodesHaveThreeDigits) {
    // The code is the severity digit followed by the error in two digits: fatal (2) and 41 give
    // "241", and error 5 is padded to "005".
    const struct {
        AdcCommand::Severity severity;
        AdcCommand::Error error;
        std::string code;
    } cases[] = {
        {AdcCommand::SEV_FATAL, AdcCommand::ERROR_PROTOCOL_UNSUPPORTED, "241"},
        {AdcCommand::SEV_SUCCESS, AdcCommand::ERROR_GENERIC, "000"},
        {AdcCommand::SEV_SUCCESS, AdcCommand::Error(5), "005"},
        {AdcCommand::SEV_RECOVERABLE, AdcCommand::ERROR_COMMAND_ACCESS, "125"},
    };
    for (const auto& tc : cases) {
        const AdcCommand status(tc.severity, tc.error, "why not", AdcCommand::TYPE_DIRECT);
        EXPECT_EQ(status.getCommand(), AdcCommand::CMD_STA);
        EXPECT_EQ(status.getType(), AdcCommand::TYPE_DIRECT);
        EXPECT_EQ(status.getParameters(), (Params{tc.code, "why not"}));
    }
}

TEST(AdcCommandTest, FindsNamedParametersAndFlags) {
    // Positions matter below: N is 0, NIfirst 1, ME1 2, ME0 3, ME10 4, NIsecond 5 and TO 6. The
    // number passed to a lookup is where it starts, so "NI" from 2 skips NIfirst and finds
    // NIsecond.
    const AdcCommand command("BINF AAAB N NIfirst ME1 ME0 ME10 NIsecond TO", false);
    std::string value = "untouched";
    EXPECT_TRUE(command.getParam("NI", 0, value));
    EXPECT_EQ(value, "first");
    EXPECT_TRUE(command.getParam("NI", 2, value));
    EXPECT_EQ(value, "second");
    // A name with nothing after it counts as found, with an empty value. A missing name returns
    // false and leaves the caller's string alone.
    EXPECT_TRUE(command.getParam("TO", 0, value));
    EXPECT_EQ(value, "");
    value = "untouched";
    EXPECT_FALSE(command.getParam("DE", 0, value));
    EXPECT_EQ(value, "untouched");

    EXPECT_TRUE(AdcCommand("BINF AAAB ME1", false).hasFlag("ME", 0));
    // The value must be exactly "1", so ME10 does not set the flag.
    EXPECT_FALSE(AdcCommand("BINF AAAB ME0 ME10", false).hasFlag("ME", 0));
    EXPECT_TRUE(command.hasFlag("ME", 2));
    EXPECT_FALSE(command.hasFlag("ME", 3));
    // A parameter shorter than the name being looked for is no match.
    EXPECT_FALSE(AdcCommand("BINF AAAB N", false).getParam("NI", 0, value));

    std::vector<std::string> nicks;
    EXPECT_TRUE(command.collectParams("NI", 0, nicks));
    EXPECT_EQ(nicks, (Params{"first", "second"}));
    std::vector<std::string> none;
    EXPECT_FALSE(command.collectParams("DE", 0, none));
    // An index past the end gives an empty string instead of failing.
    EXPECT_EQ(command.getParam(99), "");
}

namespace {

// Records the calls that dispatch makes, as the command name and its first parameter. The base
// takes this class as its template argument and reaches the handle overloads directly, without
// virtual calls.
class RecordingHandler : public vesk::CommandHandler<RecordingHandler> {
public:
    std::vector<std::string> seen;

private:
    // The overloads are private, so the base needs this to call them.
    friend class vesk::CommandHandler<RecordingHandler>;

    // The unnamed first argument only selects the overload by its type; the data is all in the
    // command.
    void handle(AdcCommand::INF, AdcCommand& command) { seen.push_back("INF " + command.getParam(0)); }
    void handle(AdcCommand::MSG, AdcCommand& command) { seen.push_back("MSG " + command.getParam(0)); }
};

} // namespace

TEST(AdcCommandTest, DispatchCallsTheCommandsHandlerAndDropsTheRest) {
    RecordingHandler handler;
    handler.dispatch("BINF AAAB NIx");
    handler.dispatch("BINF AAA NIx"); // malformed: dropped
    handler.dispatch("BSCH AAAB ANx"); // no handler
    handler.dispatch("IXYZ a");        // unknown command
    handler.dispatch("XMSG a");
    handler.dispatch("$ADCMSG b\\ c", true);
    // Comparing the whole list also proves that the dropped lines left no entry, and that none of
    // them threw or stopped the later ones.
    EXPECT_EQ(handler.seen, (std::vector<std::string>{"INF NIx", "MSG b c"}));
}
