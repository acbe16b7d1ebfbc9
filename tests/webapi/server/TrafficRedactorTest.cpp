/*
 * Passes samples of web traffic, among them JSON messages, request lines, headers and parser
 * errors, through TrafficRedactor::redact and compares the whole result. Each row thus checks both
 * that the secret is replaced and that the text around it stays as it was. Some samples are
 * fragments or cut short, so the redactor has to work on text that does not parse.
 */
#include "server/TrafficRedactor.h"

#include <gtest/gtest.h>

using webserver::TrafficRedactor;

namespace {

// One text and the complete output expected for it; where both are equal, nothing may be hidden.
struct RedactionCase {
    const char* text;
    const char* expected;
};

TEST(TrafficRedactor, HidesSecretsAndKeepsTheRest) {
    // A quoted value ends at its first unescaped quote, so the escaped quote and the comma in the
    // first password are hidden with the rest. A number is replaced by a quoted string. In a query
    // the token ends at an ampersand, or at a colon followed by a space: user:pass is hidden whole
    // and the ": {}" after it stays. The name of a secret counts only as a key, not inside a value
    // or as an array element.
    const RedactionCase cases[] = {
        {R"({"path":"sessions/authorize","data":{"username":"admin","password":"se\"cr,et"}})",
         R"({"path":"sessions/authorize","data":{"username":"admin","password":"<hidden>"}})"},
        {R"({"refresh_token" : "abc", "max_inactivity": 5})", R"({"refresh_token" : "<hidden>", "max_inactivity": 5})"},
        {R"({"password":12345})", R"({"password":"<hidden>"})"},
        {R"({"auth_token":"6f1c","token_type":"Bearer","refresh_token":"9a2e"})",
         R"({"auth_token":"<hidden>","token_type":"Bearer","refresh_token":"<hidden>"})"},
        {"/api/v1/sessions/self?auth_token=abc123&x=1: ", "/api/v1/sessions/self?auth_token=<hidden>&x=1: "},
        {"GET /view/ABC?auth_token=zzz", "GET /view/ABC?auth_token=<hidden>"},
        {"/api/v1/x?auth_token=user:pass: {}", "/api/v1/x?auth_token=<hidden>: {}"},
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nx-authorization: tok\r\nHost: a\r\n",
         "GET / HTTP/1.1\r\nAuthorization: <hidden>\r\nx-authorization: <hidden>\r\nHost: a\r\n"},
        // Header names are matched in any case, as the server does when it reads them.
        {"GET / HTTP/1.1\r\nauthoriZation: Basic dXNlcjpwYXNz\r\n", "GET / HTTP/1.1\r\nauthoriZation: <hidden>\r\n"},
        {"GET / HTTP/1.1\r\nX-AuthorizatioN: tok\r\n", "GET / HTTP/1.1\r\nX-AuthorizatioN: <hidden>\r\n"},
        {R"({"path":"hubs","method":"GET","callback_id":1})", R"({"path":"hubs","method":"GET","callback_id":1})"},
        {"the password policy", "the password policy"},
        {R"({"socks_password":"s3cret","socks_user":"bob"})", R"({"socks_password":"<hidden>","socks_user":"bob"})"},
        {R"({"data":{"socks_password" : "x\"y"}})", R"({"data":{"socks_password" : "<hidden>"}})"},
        {R"({"text":"my password"})", R"({"text":"my password"})"},
        {R"({"keys":["socks_password"]})", R"({"keys":["socks_password"]})"},
        // A body cut inside a secret is answered with the parser's excerpt of it.
        {R"({"message":"Parsing failed: [json.exception.parse_error.101] parse error at line 1, column 40: syntax )"
         R"(error while parsing value - invalid string: missing closing quote; last read: '\"hunter2'"})",
         R"({"message":"Parsing failed: [json.exception.parse_error.101] parse error at line 1, column 40: syntax )"
         R"(error while parsing value - invalid string: missing closing quote; last read: '<hidden>'"})"},
        {R"({"message":"x; last read: '\"a\\\"b'; expected string literal"},{"k":1})",
         R"({"message":"x; last read: '<hidden>'"},{"k":1})"},
        {"last read: 'abc", "last read: '<hidden>'"},
    };
    for (const auto& c : cases) {
        // A mismatch does not end the loop, so one run reports all rows that fail, each with its
        // input.
        EXPECT_EQ(TrafficRedactor::redact(c.text), c.expected) << c.text;
    }
}

} // namespace
