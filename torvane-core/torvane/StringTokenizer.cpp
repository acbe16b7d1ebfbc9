#include "StringTokenizer.h"

namespace vesk {

StringTokenizer::StringTokenizer(const std::string& text, char separator, bool keepEmpty) {
    split(text, std::string(1, separator), keepEmpty);
}

StringTokenizer::StringTokenizer(const std::string& text, const std::string& separator,
                                 bool keepEmpty) {
    split(text, separator, keepEmpty);
}

void StringTokenizer::split(const std::string& text, const std::string& separator,
                            bool keepEmpty) {
    if (separator.empty()) {
        if (!text.empty() || keepEmpty)
            tokens.push_back(text);
        return;
    }
    std::string::size_type position = 0;
    for (auto found = text.find(separator); found != std::string::npos;
         found = text.find(separator, position)) {
        if (found != position || keepEmpty)
            tokens.push_back(text.substr(position, found - position));
        position = found + separator.size();
    }
    if (position < text.size())
        tokens.push_back(text.substr(position));
    else if (keepEmpty)
        tokens.push_back(std::string());
}

} // namespace vesk
