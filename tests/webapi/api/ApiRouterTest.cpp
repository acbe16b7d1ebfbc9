#include "api/ApiRouter.h"
#include "api/JsonFields.h"
#include "api/RequestException.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace webserver {
namespace {

struct Answer {
    int status;
    json error;
};

Answer runThrowing(const std::function<void()>& thrower) {
    json data;
    json error;
    ApiRequest request("/api/v1/hubs", "GET", nullptr, nullptr, nullptr, data, error);
    const auto status = ApiRouter::runGuarded(request, [&] {
        thrower();
        return 200;
    });
    return {status, error};
}

TEST(ApiRouterTest, ProgrammingErrorsAnswerAGenericServerError) {
    const std::function<void()> internal[] = {
        [] { throw std::out_of_range("map::at"); },
        [] { throw std::bad_function_call(); },
        [] { throw std::bad_alloc(); },
        [] { throw std::bad_cast(); },
        [] { throw std::length_error("vector"); },
    };
    for (const auto& thrower : internal) {
        const auto answer = runThrowing(thrower);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.error, (json{{"message", "Internal server error"}}));
    }

    EXPECT_EQ(runThrowing([] { throw std::invalid_argument("Invalid TTH URL parameter"); }).error["message"],
              "Invalid TTH URL parameter");
    EXPECT_EQ(runThrowing([] { throw std::domain_error("Invalid range"); }).status, 400);
    EXPECT_EQ(runThrowing([] { throw RequestException(404, "gone"); }).status, 404);
    const auto field = runThrowing([] { JsonFields::raiseFieldError("f", INVALID, "bad"); });
    EXPECT_EQ(field.status, 422);
    EXPECT_EQ(field.error["field"], "f");
}

TEST(ApiRouterTest, NumberParametersRefuseWhatDoesNotFit) {
    json data;
    json error;
    ApiRequest request("/api/v1/sessions/1", "GET", nullptr, nullptr, nullptr, data, error);
    const auto read = [&request](const std::string& text, const std::function<int64_t()>& reader) {
        request.setNamedParams({{"id_param", text}, {"n", text}});
        try {
            return std::to_string(reader());
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    const auto id = [&request] { return static_cast<int64_t>(request.idParam()); };
    const auto number = [&request] { return static_cast<int64_t>(request.intParam("n")); };
    EXPECT_EQ(read("4294967295", id), "4294967295");
    EXPECT_EQ(read("4294967296", id), "Invalid number URL parameter");
    EXPECT_EQ(read("12abc", id), "12");
    EXPECT_EQ(read("abc", id), "0");
    EXPECT_EQ(read("-2147483648", number), "-2147483648");
    EXPECT_EQ(read("2147483648", number), "Invalid number URL parameter");
    EXPECT_EQ(read("99999999999999999999999", number), "Invalid number URL parameter");
    EXPECT_THROW(request.textParam("missing"), std::out_of_range);
}

} // namespace
} // namespace webserver
