#include <torvane/StringMatch.h>

#include <torvane/CoreUtil.h>
#include <torvane/LogManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/Util.h>

namespace vesk {

namespace {

boost::regex compileExpression(const std::string& pattern, bool wildcard) {
    if (wildcard) {
        // The library lets ^ and $ match at every line break; the wildcard's anchors mean the whole text.
        return boost::regex(CoreUtil::regexEscape(pattern, true), boost::regex::icase | boost::regex::no_mod_m);
    }
    return boost::regex(pattern);
}

} // namespace

StringMatch::Method StringMatch::getMethod() const noexcept {
    if (std::holds_alternative<ExactText>(matcher)) {
        return EXACT;
    }
    if (std::holds_alternative<Expression>(matcher)) {
        return wildcard ? WILDCARD : REGEX;
    }
    return PARTIAL;
}

void StringMatch::setMethod(int method) {
    wildcard = false;
    switch (method) {
        case PARTIAL:
            matcher = Terms();
            break;
        case REGEX:
            matcher = Expression();
            break;
        case WILDCARD:
            matcher = Expression();
            wildcard = true;
            break;
        case EXACT:
            matcher = ExactText();
            break;
        default:
            break;
    }
}

bool StringMatch::prepare() {
    if (pattern.empty()) {
        return false;
    }

    if (auto* terms = std::get_if<Terms>(&matcher)) {
        terms->clear();
        // Only the blank separates terms; tabs and other white space stay inside them.
        size_t begin = 0;
        while (begin <= pattern.size()) {
            auto end = pattern.find(' ', begin);
            if (end == std::string::npos) {
                end = pattern.size();
            }
            SubstringSearch::addTerm(*terms, pattern.substr(begin, end - begin));
            begin = end + 1;
        }
        return true;
    }
    if (auto* exact = std::get_if<ExactText>(&matcher)) {
        *exact = pattern;
        return true;
    }
    return prepareExpression();
}

bool StringMatch::prepareExpression() {
    try {
        matcher = compileExpression(pattern, wildcard);
        return true;
    } catch (const std::runtime_error&) {
        if (auto log = LogManager::getInstance()) {
            log->postMessage(formatText(ResourceManager::getString(ResourceManager::InvalidPattern), pattern),
                             LogMessage::SEV_ERROR, ResourceManager::getString(ResourceManager::Application));
        }
        return false;
    }
}

bool StringMatch::isValidExpression(const std::string& pattern) {
    try {
        compileExpression(pattern, false);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool StringMatch::match(const std::string& text) const {
    if (text.empty()) {
        return false;
    }
    if (const auto* terms = std::get_if<Terms>(&matcher)) {
        return SubstringSearch::matchesAll(*terms, text);
    }
    if (const auto* exact = std::get_if<ExactText>(&matcher)) {
        return Util::compareNoCase(text, *exact) == 0;
    }

    const auto& expression = std::get<Expression>(matcher);
    if (expression.empty()) {
        return false;
    }
    try {
        return boost::regex_search(text, expression);
    } catch (const std::runtime_error&) {
        // The library's complexity and memory limits.
        return false;
    }
}

bool StringMatch::operator==(const StringMatch& other) const {
    return pattern == other.pattern && getMethod() == other.getMethod();
}

StringMatch StringMatch::fromPattern(const std::string& pattern, Method method) {
    StringMatch match;
    match.pattern = pattern;
    match.setMethod(method);
    if (!pattern.empty()) {
        match.prepare();
    }
    return match;
}

} // namespace vesk
