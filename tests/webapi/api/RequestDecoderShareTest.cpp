/*
 * Checks how the request decoder handles a request's share_profile field and ADC directory paths.
 * The fixture sets up two share profiles, with 7 as the default, and the tests compare the values
 * returned and the exceptions raised.
 */
#include "api/RequestDecoder.h"

#include "api/JsonException.h"

#include "support/ShareTestEnvironment.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace webserver {
namespace {

using json = nlohmann::json;

class RequestDecoderShareTest : public testing::Test {
protected:
    void SetUp() override {
        env.settings().setInt(vesk::SettingsManager::DefaultShareProfile, 7);
        env.addProfiles({{7, "Main"}, {9, "Friends"}});
    }

    vesk::test::ShareTestEnvironment env;
};

TEST_F(RequestDecoderShareTest, ShareProfilesMustExist) {
    // No data and a null field both give nullopt, while readShareProfileToken falls back to the
    // default, 7. A fraction is cut off, so 9.7 gives 9. A number that names no profile raises
    // std::invalid_argument; a string, even "9", has the wrong type and raises JsonException.
    EXPECT_EQ(RequestDecoder::readOptionalShareProfile(json()), std::nullopt);
    EXPECT_EQ(RequestDecoder::readOptionalShareProfile({{"share_profile", nullptr}}), std::nullopt);
    EXPECT_EQ(RequestDecoder::readOptionalShareProfile({{"share_profile", 9}}), 9);
    EXPECT_EQ(RequestDecoder::readOptionalShareProfile({{"share_profile", 9.7}}), 9);
    EXPECT_EQ(RequestDecoder::readShareProfileToken(json::object()), 7);
    EXPECT_EQ(RequestDecoder::readShareProfileToken({{"share_profile", 1}}), 1);
    try {
        RequestDecoder::readShareProfileToken({{"share_profile", 12}});
        ADD_FAILURE() << "an unknown profile was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid share profile: 12");
    }
    EXPECT_THROW(RequestDecoder::readOptionalShareProfile({{"share_profile", "9"}}), JsonException);
}

TEST_F(RequestDecoderShareTest, AdcDirectoryPathsBeginAndEndWithASlash) {
    for (const auto* path : {"/", "/a/b/"}) {
        EXPECT_EQ(RequestDecoder::checkAdcDirectoryPath(path), path);
    }
    // In turn these lack the leading slash, the trailing slash and both; "/" alone passes, since
    // one character serves as both.
    for (const auto* path : {"a/b/", "/a/b", ""}) {
        try {
            RequestDecoder::checkAdcDirectoryPath(path);
            ADD_FAILURE() << path;
        } catch (const JsonException& e) {
            EXPECT_EQ(e.getErrorJson(), (json{{"code", "invalid"},
                                             {"field", "Path"},
                                             {"message", std::string("Path ") + path + " isn't a valid ADC directory path"}}));
        }
    }
}

} // namespace
} // namespace webserver
