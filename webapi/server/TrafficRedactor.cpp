#include "server/TrafficRedactor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <strings.h>

namespace webserver {

const std::string TrafficRedactor::hidden = "<hidden>";

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the JSON value starting at position: a string with its escapes, or anything else up to
// the next delimiter.
size_t jsonValueEnd(const std::string& text, size_t position) {
    if (position < text.size() && text[position] == '"') {
        for (size_t i = position + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }
    auto end = position;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && !isSpace(text[end])) {
        ++end;
    }
    return end;
}

void hideValueAfterName(std::string& text, size_t nameEnd) {
    auto position = nameEnd;
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    if (position >= text.size() || text[position] != ':') {
        return;
    }
    ++position;
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    text.replace(position, jsonValueEnd(text, position) - position, "\"" + TrafficRedactor::hidden + "\"");
}

void hideJsonMember(std::string& text, const std::string& name) {
    const auto quoted = "\"" + name + "\"";
    for (auto found = text.find(quoted); found != std::string::npos; found = text.find(quoted, found + 1)) {
        hideValueAfterName(text, found + quoted.size());
    }
}

bool isNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Members such as "password" and "socks_password": any name of letters, digits and underscores
// that ends with the suffix.
void hideJsonMembersEndingWith(std::string& text, const std::string& suffix) {
    const auto closed = suffix + "\"";
    for (auto found = text.find(closed); found != std::string::npos; found = text.find(closed, found + 1)) {
        auto start = found;
        while (start > 0 && isNameCharacter(text[start - 1])) {
            --start;
        }
        if (start > 0 && text[start - 1] == '"') {
            hideValueAfterName(text, found + closed.size());
        }
    }
}

// Up to the ": " that ends the resource in the traffic texts; a basic-auth token holds a colon.
void hideQueryParameter(std::string& text, const std::string& name) {
    const auto key = name + "=";
    for (auto found = text.find(key); found != std::string::npos; found = text.find(key, found + 1)) {
        if (found == 0 || (text[found - 1] != '?' && text[found - 1] != '&')) {
            continue;
        }
        const auto start = found + key.size();
        auto end = start;
        while (end < text.size() && text[end] != '&' && text[end] != '#' && !isSpace(text[end]) &&
               !(text[end] == ':' && (end + 1 == text.size() || isSpace(text[end + 1])))) {
            ++end;
        }
        text.replace(start, end - start, TrafficRedactor::hidden);
    }
}

void hideHeaderLines(std::string& text) {
    static const std::array<std::string, 2> names{"authorization", "x-authorization"};
    for (size_t line = 0; line < text.size();) {
        for (const auto& name : names) {
            if (text.size() - line < name.size() || strncasecmp(text.c_str() + line, name.c_str(), name.size()) != 0) {
                continue;
            }
            auto position = line + name.size();
            while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
                ++position;
            }
            if (position < text.size() && text[position] == ':') {
                ++position;
                while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
                    ++position;
                }
                const auto end = text.find_first_of("\r\n", position);
                text.replace(position, (end == std::string::npos ? text.size() : end) - position, TrafficRedactor::hidden);
            }
        }
        const auto next = text.find('\n', line);
        line = next == std::string::npos ? text.size() : next + 1;
    }
}

// A parser's error quotes the input where it stopped, which may be a secret cut short: a body
// whose password lacks its closing quote is answered with that password. Answers carry the error
// inside a JSON string, so the quote ends at the string's end.
void hideParserExcerpts(std::string& text) {
    static const std::string marker = "last read: '";
    for (auto found = text.find(marker); found != std::string::npos; found = text.find(marker, found + 1)) {
        const auto start = found + marker.size();
        auto end = start;
        while (end < text.size() && text[end] != '"' && text[end] != '\n') {
            end += text[end] == '\\' ? 2 : 1;
        }
        text.replace(start, std::min(end, text.size()) - start, TrafficRedactor::hidden + "'");
    }
}

bool containsIgnoringCase(const std::string& text, const std::string& lowerCaseWord) {
    return std::search(text.begin(), text.end(), lowerCaseWord.begin(), lowerCaseWord.end(), [](char c, char lower) {
               return std::tolower(static_cast<unsigned char>(c)) == lower;
           }) != text.end();
}

// Texts without any of these need no scanning; that is nearly all traffic. Header names may come in
// any case: the server reads them so.
bool maySecret(const std::string& text) {
    static const std::array<const char*, 4> markers{"password", "refresh_token", "auth_token", "last read: '"};
    for (auto marker : markers) {
        if (text.find(marker) != std::string::npos) {
            return true;
        }
    }
    return containsIgnoringCase(text, "authorization");
}

} // namespace

std::string TrafficRedactor::redact(const std::string& text) {
    if (!maySecret(text)) {
        return text;
    }
    auto result = text;
    hideJsonMembersEndingWith(result, "password");
    hideJsonMember(result, "refresh_token");
    // The login answer hands out the session's token.
    hideJsonMember(result, "auth_token");
    hideQueryParameter(result, "auth_token");
    hideHeaderLines(result);
    hideParserExcerpts(result);
    return result;
}

} // namespace webserver
