#ifndef TORVANE_TESTS_JSONLIBRARYERROR_H
#define TORVANE_TESTS_JSONLIBRARYERROR_H

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace vesk::test {

// The JSON library's own text of the error that the call raises, for texts that quote it.
inline std::string jsonLibraryError(const std::function<void()>& call) {
    try {
        call();
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return "no error";
}

// The library's text for reading the value as T.
template <typename T>
std::string jsonTypeError(const nlohmann::json& value) {
    return jsonLibraryError([&value] { (void)value.get<T>(); });
}

} // namespace vesk::test

#endif
