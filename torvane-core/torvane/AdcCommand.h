#ifndef TORVANE_ADCCOMMAND_H
#define TORVANE_ADCCOMMAND_H

#include "CID.h"
#include "Exception.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

constexpr uint32_t adcCommandCode(char a, char b, char c) noexcept {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16;
}

// One ADC command: a type letter, a three-letter name, source and target SIDs, the feature selector of
// F-type commands and the parameters, each kept whole and unescaped ("NI" + nick for a named one).
// Written and parsed in the normal form and in the NMDC tunnel form ("$ADC..." lines ending in "|").
// A plain value: no locking, not shared between threads.
class AdcCommand {
public:
    // The three letters of a command name packed first letter lowest, so names compare as integers.
    static constexpr uint32_t toCommand(char a, char b, char c) noexcept { return adcCommandCode(a, b, c); }

    // The tag type that selects a handler's overload (see CommandHandler).
    template <uint32_t Code>
    struct Type {
        static constexpr uint32_t CMD = Code;
    };

#define TORVANE_ADC_COMMAND(name, a, b, c)                          \
    static constexpr uint32_t CMD_##name = adcCommandCode(a, b, c); \
    using name = Type<CMD_##name>;

    TORVANE_ADC_COMMAND(SUP, 'S', 'U', 'P')
    TORVANE_ADC_COMMAND(STA, 'S', 'T', 'A')
    TORVANE_ADC_COMMAND(INF, 'I', 'N', 'F')
    TORVANE_ADC_COMMAND(MSG, 'M', 'S', 'G')
    TORVANE_ADC_COMMAND(SCH, 'S', 'C', 'H')
    TORVANE_ADC_COMMAND(RES, 'R', 'E', 'S')
    TORVANE_ADC_COMMAND(CTM, 'C', 'T', 'M')
    TORVANE_ADC_COMMAND(RCM, 'R', 'C', 'M')
    TORVANE_ADC_COMMAND(GPA, 'G', 'P', 'A')
    TORVANE_ADC_COMMAND(PAS, 'P', 'A', 'S')
    TORVANE_ADC_COMMAND(QUI, 'Q', 'U', 'I')
    TORVANE_ADC_COMMAND(GET, 'G', 'E', 'T')
    TORVANE_ADC_COMMAND(GFI, 'G', 'F', 'I')
    TORVANE_ADC_COMMAND(SND, 'S', 'N', 'D')
    TORVANE_ADC_COMMAND(SID, 'S', 'I', 'D')
    TORVANE_ADC_COMMAND(CMD, 'C', 'M', 'D')
    TORVANE_ADC_COMMAND(NAT, 'N', 'A', 'T')
    TORVANE_ADC_COMMAND(RNT, 'R', 'N', 'T')
    TORVANE_ADC_COMMAND(PSR, 'P', 'S', 'R')
    TORVANE_ADC_COMMAND(PBD, 'P', 'B', 'D')
    TORVANE_ADC_COMMAND(UBD, 'U', 'B', 'D')
    TORVANE_ADC_COMMAND(UBN, 'U', 'B', 'N')
    TORVANE_ADC_COMMAND(PMI, 'P', 'M', 'I')
    TORVANE_ADC_COMMAND(BRI, 'B', 'R', 'I')
    TORVANE_ADC_COMMAND(TCP, 'T', 'C', 'P')
    TORVANE_ADC_COMMAND(ZON, 'Z', 'O', 'N')
    TORVANE_ADC_COMMAND(ZOF, 'Z', 'O', 'F')
#undef TORVANE_ADC_COMMAND

    // Every command a CommandHandler routes.
    template <uint32_t... Codes>
    struct CommandList {};
    using AllCommands =
        CommandList<CMD_SUP, CMD_STA, CMD_INF, CMD_MSG, CMD_SCH, CMD_RES, CMD_CTM, CMD_RCM, CMD_GPA, CMD_PAS,
                    CMD_QUI, CMD_GET, CMD_GFI, CMD_SND, CMD_SID, CMD_CMD, CMD_NAT, CMD_RNT, CMD_PSR, CMD_PBD,
                    CMD_UBD, CMD_UBN, CMD_PMI, CMD_BRI, CMD_TCP, CMD_ZON, CMD_ZOF>;

    static constexpr char TYPE_BROADCAST = 'B';
    static constexpr char TYPE_CLIENT = 'C';
    static constexpr char TYPE_DIRECT = 'D';
    static constexpr char TYPE_ECHO = 'E';
    static constexpr char TYPE_FEATURE = 'F';
    static constexpr char TYPE_INFO = 'I';
    static constexpr char TYPE_HUB = 'H';
    static constexpr char TYPE_UDP = 'U';

    // The source of every command the hub itself sends; it has no text form.
    static constexpr uint32_t HUB_SID = 0xFFFFFFFF;

    enum Severity { SEV_SUCCESS = 0, SEV_RECOVERABLE = 1, SEV_FATAL = 2 };

    enum Error {
        ERROR_GENERIC = 0,
        ERROR_HUB_GENERIC = 10,
        ERROR_HUB_FULL = 11,
        ERROR_HUB_DISABLED = 12,
        ERROR_LOGIN_GENERIC = 20,
        ERROR_NICK_INVALID = 21,
        ERROR_NICK_TAKEN = 22,
        ERROR_BAD_PASSWORD = 23,
        ERROR_CID_TAKEN = 24,
        ERROR_COMMAND_ACCESS = 25,
        ERROR_REGGED_ONLY = 26,
        ERROR_INVALID_PID = 27,
        ERROR_BANNED_GENERIC = 30,
        ERROR_PERM_BANNED = 31,
        ERROR_TEMP_BANNED = 32,
        ERROR_PROTOCOL_GENERIC = 40,
        ERROR_PROTOCOL_UNSUPPORTED = 41,
        ERROR_CONNECT_FAILED = 42,
        ERROR_INF_MISSING = 43,
        ERROR_BAD_STATE = 44,
        ERROR_FEATURE_MISSING = 45,
        ERROR_BAD_IP = 46,
        ERROR_NO_HUB_HASH = 47,
        ERROR_TRANSFER_GENERIC = 50,
        ERROR_FILE_NOT_AVAILABLE = 51,
        ERROR_FILE_PART_NOT_AVAILABLE = 52,
        ERROR_SLOTS_FULL = 53,
        ERROR_NO_CLIENT_HASH = 54,
        ERROR_HBRI_TIMEOUT = 55,
        ERROR_FILE_ACCESS_DENIED = 60,
        ERROR_UNKNOWN_USER = 61,
        ERROR_TLS_REQUIRED = 62,
    };

    AdcCommand(uint32_t command, char type) noexcept : command(command), type(type) {}
    AdcCommand(uint32_t command, uint32_t to, char type) noexcept : command(command), to(to), type(type) {}
    // A status command: the code (severity * 100 + error, three digits) and the text.
    AdcCommand(Severity severity, Error error, const std::string& text, char type);
    // Parses a received line without its terminator; nmdc selects the tunnel form.
    // Throws ParseException.
    AdcCommand(const std::string& line, bool nmdc);

    AdcCommand& addParam(const std::string& param) {
        parameters.push_back(param);
        return *this;
    }
    AdcCommand& addParam(const std::string& name, const std::string& value) { return addParam(name + value); }

    const std::vector<std::string>& getParameters() const noexcept { return parameters; }
    std::vector<std::string>& getParameters() noexcept { return parameters; }
    // An empty text when out of range.
    const std::string& getParam(size_t index) const noexcept;
    // The value of the first parameter from start on that begins with the two-letter name.
    bool getParam(const char* name, size_t start, std::string& value) const;
    // Appends the value of every such parameter; true when the list is not empty afterwards.
    bool collectParams(const char* name, size_t start, std::vector<std::string>& values) const;
    // Whether a parameter from start on is exactly the name followed by "1".
    bool hasFlag(const char* name, size_t start) const noexcept;

    char getType() const noexcept { return type; }
    void setType(char value) noexcept { type = value; }
    uint32_t getCommand() const noexcept { return command; }
    uint32_t getFrom() const noexcept { return from; }
    void setFrom(uint32_t sid) noexcept { from = sid; }
    uint32_t getTo() const noexcept { return to; }
    void setTo(uint32_t sid) noexcept { to = sid; }
    const std::string& getFeatures() const noexcept { return features; }
    void setFeatures(const std::string& value) { features = value; }

    // The type letter and the name, such as "DCTM".
    std::string getTypeAndName() const;

    // The line for the wire: with the own SID in the header, or in the tunnel form.
    std::string toString(uint32_t sid, bool nmdc = false) const;
    // A UDP line that names the sender by its CID.
    std::string toString(const CID& cid) const;
    // The bare command, as shown rather than sent.
    std::string toString() const;

    std::string getHeaderString(uint32_t sid, bool nmdc) const;
    std::string getHeaderString(const CID& cid) const;
    std::string getHeaderString() const;
    // Every parameter escaped after a space, then the terminator ("\n", or "|" in the tunnel form).
    std::string getParamString(bool nmdc) const;

    static std::string escape(const std::string& text, bool nmdc);

    // A SID travels as four characters; in memory the first character is the lowest byte.
    static uint32_t toSID(const std::string& text) noexcept;
    static std::string fromSID(uint32_t sid);

private:
    struct TokenState;

    void parse(const std::string& line, bool nmdc);
    void takeToken(const std::string& token, TokenState& state);

    std::vector<std::string> parameters;
    std::string features;
    uint32_t command = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    char type = TYPE_CLIENT;
};

// Base of every endpoint that receives ADC lines. The owner T declares one overload
//   void handle(AdcCommand::NAME, AdcCommand& command)
// per command it understands; it must be callable from CommandHandler<T> (public, or with
// CommandHandler<T> as a friend). Commands without an overload and lines that do not parse are
// dropped; exceptions of the handlers pass through. Runs on the caller's thread.
template <class T>
class CommandHandler {
public:
    void dispatch(const std::string& line, bool nmdc = false) {
        std::optional<AdcCommand> command;
        try {
            command.emplace(line, nmdc);
        } catch (const ParseException&) {
            // Malformed lines from a peer are dropped without a word.
            return;
        }
        route(*command, AdcCommand::AllCommands{});
    }

protected:
    ~CommandHandler() = default;

private:
    // Owner defers the lookup of handle until T is complete.
    template <class Tag, class Owner = T>
    static auto hasHandler(int)
        -> decltype(std::declval<Owner&>().handle(Tag(), std::declval<AdcCommand&>()), std::true_type());
    template <class Tag>
    static std::false_type hasHandler(...);

    template <uint32_t... Codes>
    void route(AdcCommand& command, AdcCommand::CommandList<Codes...>) {
        (routeTo<Codes>(command) || ...);
    }

    template <uint32_t Code>
    bool routeTo(AdcCommand& command) {
        using Tag = AdcCommand::Type<Code>;
        if (command.getCommand() != Code)
            return false;
        if constexpr (decltype(hasHandler<Tag>(0))::value)
            static_cast<T*>(this)->handle(Tag(), command);
        return true;
    }
};

} // namespace vesk

#endif
