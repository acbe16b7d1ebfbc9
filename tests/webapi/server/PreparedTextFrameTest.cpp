/*
 * Holds PreparedTextFrame to websocketpp's own hybi13 processor and UTF-8 validator as the
 * reference. For valid text both must make the same bytes, and on random strings both checks must
 * agree. Where prepare refuses a message, it has to leave it unprepared, because the same message
 * then goes to the library, which reports the error.
 */
#include "server/PreparedTextFrame.h"

#include "server/StrandWrappedHandlerExecutor.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/processors/hybi13.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace webserver {
namespace {

using Config = websocketpp::config::asio;
using Message = PreparedTextFrame::Message;
using websocketpp::frame::opcode::text;

class PreparedTextFrameTest : public ::testing::Test {
protected:
    Config::con_msg_manager_type::ptr manager = std::make_shared<Config::con_msg_manager_type>();
    Config::rng_type rng;
    // Made for the server side without TLS; a server's frames are not masked, so their bytes can
    // be compared directly. It is declared after manager and rng because it uses both.
    websocketpp::processor::hybi13<Config> processor{false, true, manager, rng};

    // Makes a new message on each call, since prepare changes the one it is given.
    Message::ptr messageOf(const std::string& payload) {
        auto message = manager->get_message(text, 0);
        message->get_raw_payload() = payload;
        return message;
    }

    // Header and payload as the connection writes them.
    static std::string wireBytes(const Message& message) {
        return message.get_header() + message.get_payload();
    }
};

TEST_F(PreparedTextFrameTest, FramesAreTheBytesTheLibrarysProcessorMakes) {
    // Both sides of each length-field boundary, a large payload and UTF-8 beyond ASCII.
    const std::vector<std::string> payloads = {
        std::string(),
        std::string(125, 'a'),
        std::string(126, 'b'),
        std::string(65535, 'c'),
        std::string(65536, 'd'),
        std::string(3 << 20, 'e') + "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
    };
    // Unmasked headers take 2 bytes up to a payload of 125, 4 bytes from 126 to 65535 and 10 bytes
    // from 65536. The last payload is 3145728 letters and three characters of 2, 3 and 4 bytes.
    for (const auto& payload : payloads) {
        const auto library = manager->get_message();
        // The library returns an error code, so false means success. It fills a second message,
        // while prepare works in place.
        ASSERT_FALSE(processor.prepare_data_frame(messageOf(payload), library)) << payload.size();

        const auto ours = messageOf(payload);
        ASSERT_TRUE(PreparedTextFrame::prepare(*ours)) << payload.size();
        EXPECT_TRUE(ours->get_prepared());
        EXPECT_EQ(ours->get_opcode(), text);
        EXPECT_EQ(ours->get_header(), library->get_header()) << payload.size();
        EXPECT_EQ(wireBytes(*ours), wireBytes(*library)) << payload.size();
    }
}

TEST_F(PreparedTextFrameTest, InvalidUtf8IsLeftForTheLibraryToRefuse) {
    // With words of eight bytes, 29 letters are three full words and five bytes over, so a fault
    // appended to them lies beyond the last full word.
    const std::string plain(29, 'x');
    // Faults at and around the word boundaries of the ASCII check, and each kind of bad sequence.
    const std::vector<std::string> payloads = {
        "\xff", plain + "\x80", std::string(8, 'x') + "\xC3", std::string(7, 'x') + "\xC3(" + plain,
        plain + "\xC0\xAF",         // overlong
        plain + "\xED\xA0\x80",     // surrogate
        plain + "\xF4\x90\x80\x80", // beyond U+10FFFF
        "\xE2\x82\xAC" + plain + "\xE2\x82",
    };
    for (const auto& payload : payloads) {
        const auto message = messageOf(payload);
        EXPECT_FALSE(PreparedTextFrame::prepare(*message)) << payload;
        // No flag and no header may remain, or the message would pass for one that is ready to
        // send.
        EXPECT_FALSE(message->get_prepared());
        EXPECT_TRUE(message->get_header().empty());
        EXPECT_EQ(processor.prepare_data_frame(message, manager->get_message()),
                  websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload));
    }

    // The payload is plain ASCII, so the opcode alone can be the reason for the refusal.
    const auto binary = manager->get_message(websocketpp::frame::opcode::binary, 0);
    binary->get_raw_payload() = plain;
    EXPECT_FALSE(PreparedTextFrame::prepare(*binary));
}

TEST_F(PreparedTextFrameTest, TheCheckAgreesWithTheLibrarysValidator) {
    // The fixed seed gives the same strings on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(7);
    // Mostly ASCII with a few high bytes at random places, so that both parts of the check run.
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    int valid = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string payload(static_cast<size_t>(length(random)), 'a');
        for (auto& c : payload) {
            // About one character in ten is replaced by an arbitrary byte, of which half are above
            // 127; the rest are lowercase letters.
            c = static_cast<char>(percent(random) < 10 ? byte(random) : 'a' + percent(random) % 26);
        }
        const bool expected = websocketpp::utf8_validator::validate(payload);
        valid += expected;
        ASSERT_EQ(PreparedTextFrame::isValidUtf8(payload), expected) << testing::PrintToString(payload);
    }
    // Agreement would say little if nearly all strings were valid, or nearly none, so both kinds
    // must occur at least about a thousand times.
    EXPECT_GT(valid, 1000);
    EXPECT_LT(valid, 49000);
}

} // namespace
} // namespace webserver
