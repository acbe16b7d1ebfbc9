/*
 * Turns ADC lines into commands and commands back into lines, in the normal form and in the NMDC
 * tunnel form. Parsing reads the fixed header by position, then splits the rest at spaces, undoing
 * escapes on the way, and hands each token to takeToken, which fills the header slots the type
 * asks for before anything becomes a parameter. Writing goes the other way: a header chosen by
 * type, then the parameters with the escaping that the parser undoes. A line that breaks the rules
 * ends in a ParseException.
 */
#include "AdcCommand.h"

#include <boost/algorithm/string/replace.hpp>

#include <cstdio>

namespace vesk {

namespace {

bool isKnownType(char type) {
    switch (type) {
    case AdcCommand::TYPE_BROADCAST:
    case AdcCommand::TYPE_CLIENT:
    case AdcCommand::TYPE_DIRECT:
    case AdcCommand::TYPE_ECHO:
    case AdcCommand::TYPE_FEATURE:
    case AdcCommand::TYPE_INFO:
    case AdcCommand::TYPE_HUB:
    case AdcCommand::TYPE_UDP:
        return true;
    default:
        return false;
    }
}

bool hasSource(char type) {
    return type == AdcCommand::TYPE_BROADCAST || type == AdcCommand::TYPE_DIRECT ||
           type == AdcCommand::TYPE_ECHO || type == AdcCommand::TYPE_FEATURE;
}

bool hasTarget(char type) { return type == AdcCommand::TYPE_DIRECT || type == AdcCommand::TYPE_ECHO; }

// The size is tested first, so an empty or one-character parameter does not match. The name must
// have at least two characters.
bool startsWithName(const std::string& param, const char* name) {
    return param.size() >= 2 && param[0] == name[0] && param[1] == name[1];
}

// Undoes toCommand: the lowest byte is the first letter, so CMD_INF gives "INF" again.
std::string commandName(uint32_t command) {
    return {char(command & 0xFF), char((command >> 8) & 0xFF), char((command >> 16) & 0xFF)};
}

// toSID takes text of any length, so the length has to be checked here, before the header SID is
// packed.
uint32_t sidOfToken(const std::string& token) {
    if (token.size() != 4)
        throw ParseException("Invalid SID length");
    return AdcCommand::toSID(token);
}

// Always three digits: peers read the severity from the first and the error from the last two.
std::string statusCode(AdcCommand::Severity severity, AdcCommand::Error error) {
    char code[16];
    // SEV_FATAL with ERROR_PROTOCOL_GENERIC gives 2 * 100 + 40 = 240. Success with the generic
    // error gives 0, which the padding turns into "000".
    std::snprintf(code, sizeof(code), "%03d", int(severity) * 100 + int(error));
    return code;
}

} // namespace

// The header slots filled so far. parse starts fromSet with nmdc, since a tunnel line carries no
// source SID.
struct AdcCommand::TokenState {
    bool fromSet;
    bool toSet = false;
    bool featureSet = false;
};

AdcCommand::AdcCommand(Severity severity, Error error, const std::string& text, char type)
    : command(CMD_STA), type(type) {
    addParam(statusCode(severity, error));
    addParam(text);
}

AdcCommand::AdcCommand(const std::string& line, bool nmdc) { parse(line, nmdc); }

void AdcCommand::parse(const std::string& line, bool nmdc) {
    size_t pos;
    if (nmdc) {
        if (line.size() < 7)
            throw ParseException("Too short");
        type = TYPE_CLIENT;
        command = toCommand(line[4], line[5], line[6]);
        // In "$ADCGET x" the name ends at index 6 and the space is at 7, so the parameters start
        // at 8. A line of just seven characters skips the loop and has none.
        pos = 8;
    } else {
        if (line.size() < 4)
            throw ParseException("Too short");
        if (!isKnownType(line[0]))
            throw ParseException("Invalid type");
        type = line[0];
        command = toCommand(line[1], line[2], line[3]);
        if (type == TYPE_INFO)
            from = HUB_SID;
        pos = 5;
    }

    TokenState state{nmdc};
    std::string token;
    token.reserve(128);
    const auto take = [&] {
        // The one way a "|" can stand inside the tunnel form, which ends at the first one.
        if (nmdc)
            boost::algorithm::replace_all(token, "&#124;", "|");
        takeToken(token, state);
    };
    for (; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (c == ' ') {
            // A space ends a token even when it is empty, so two spaces in a row between
            // parameters give an empty parameter.
            take();
            token.clear();
        } else if (c != '\\') {
            token += c;
        } else if (++pos == line.size()) {
            throw ParseException("Escape at eol");
        } else if (line[pos] == 's' || (nmdc && line[pos] == ' ')) {
            token += ' ';
        } else if (line[pos] == 'n' || (nmdc && line[pos] == '\n')) {
            // The tunnel form writes a line feed as a backslash before it, so it reads that back.
            token += '\n';
        } else if (line[pos] == '\\') {
            token += '\\';
        } else {
            throw ParseException("Unknown escape");
        }
    }
    // An empty token at the end is dropped: a trailing space adds no parameter.
    if (!token.empty())
        take();

    if (hasSource(type) && !state.fromSet)
        throw ParseException("Missing from_sid");
    if (type == TYPE_FEATURE && !state.featureSet)
        throw ParseException("Missing feature");
    if (hasTarget(type) && !state.toSet)
        throw ParseException("Missing to_sid");
}

void AdcCommand::takeToken(const std::string& token, TokenState& state) {
    if (hasSource(type) && !state.fromSet) {
        from = sidOfToken(token);
        state.fromSet = true;
    } else if (hasTarget(type) && !state.toSet) {
        to = sidOfToken(token);
        state.toSet = true;
    } else if (type == TYPE_FEATURE && !state.featureSet) {
        if (token.size() % 5 != 0)
            throw ParseException("Invalid feature length");
        state.featureSet = true;
    } else {
        parameters.push_back(token);
    }
}

const std::string& AdcCommand::getParam(size_t index) const noexcept {
    // Static, so that the reference returned for an index out of range outlives the call.
    static const std::string empty;
    return index < parameters.size() ? parameters[index] : empty;
}

// value stays as it was when nothing matches, so a caller can set a default beforehand.
bool AdcCommand::getParam(const char* name, size_t start, std::string& value) const {
    for (size_t i = start; i < parameters.size(); ++i) {
        if (startsWithName(parameters[i], name)) {
            value = parameters[i].substr(2);
            return true;
        }
    }
    return false;
}

bool AdcCommand::collectParams(const char* name, size_t start, std::vector<std::string>& values) const {
    for (size_t i = start; i < parameters.size(); ++i) {
        if (startsWithName(parameters[i], name))
            values.push_back(parameters[i].substr(2));
    }
    return !values.empty();
}

bool AdcCommand::hasFlag(const char* name, size_t start) const noexcept {
    for (size_t i = start; i < parameters.size(); ++i) {
        const std::string& param = parameters[i];
        if (param.size() == 3 && startsWithName(param, name) && param[2] == '1')
            return true;
    }
    return false;
}

std::string AdcCommand::getTypeAndName() const { return type + commandName(command); }

std::string AdcCommand::toString(uint32_t sid, bool nmdc) const {
    return getHeaderString(sid, nmdc) + getParamString(nmdc);
}

std::string AdcCommand::toString(const CID& cid) const { return getHeaderString(cid) + getParamString(false); }

std::string AdcCommand::toString() const { return getHeaderString() + getParamString(false); }

std::string AdcCommand::getHeaderString(uint32_t sid, bool nmdc) const {
    // The tunnel form has neither type letter nor SIDs: sid is not used, and a GET starts with
    // "$ADCGET".
    if (nmdc)
        return "$ADC" + commandName(command);

    std::string header = getHeaderString();
    switch (type) {
    case TYPE_BROADCAST:
        header += ' ' + fromSID(sid);
        break;
    case TYPE_DIRECT:
    case TYPE_ECHO:
        header += ' ' + fromSID(sid) + ' ' + fromSID(to);
        break;
    case TYPE_FEATURE:
        header += ' ' + fromSID(sid) + ' ' + features;
        break;
    default:
        break;
    }
    return header;
}

std::string AdcCommand::getHeaderString(const CID& cid) const { return getHeaderString() + ' ' + cid.toBase32(); }

std::string AdcCommand::getHeaderString() const { return getTypeAndName(); }

std::string AdcCommand::getParamString(bool nmdc) const {
    std::string text;
    for (const auto& param : parameters) {
        text += ' ';
        text += escape(param, nmdc);
    }
    text += nmdc ? '|' : '\n';
    return text;
}

std::string AdcCommand::escape(const std::string& text, bool nmdc) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (nmdc && c == '|') {
            // The peer splits the stream at every "|"; NMDC writes it as this entity.
            escaped += "&#124;";
        } else if (c != ' ' && c != '\n' && c != '\\') {
            escaped += c;
        } else if (nmdc) {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += '\\';
            escaped += c == ' ' ? 's' : c == '\n' ? 'n' : '\\';
        }
    }
    return escaped;
}

// "ABCD" gives 0x44434241. Shorter text leaves the high bytes zero and characters past the fourth
// are ignored. The step through uint8_t keeps a character above 127 from spreading its sign into
// the other bytes.
uint32_t AdcCommand::toSID(const std::string& text) noexcept {
    uint32_t sid = 0;
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        sid |= uint32_t(uint8_t(text[i])) << (8 * i);
    return sid;
}

std::string AdcCommand::fromSID(uint32_t sid) {
    std::string text(4, '\0');
    for (size_t i = 0; i < 4; ++i)
        text[i] = char((sid >> (8 * i)) & 0xFF);
    return text;
}

} // namespace vesk
