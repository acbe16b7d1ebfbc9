/*
 * These tests drive CDMDebug in two ways: by calling its formatters on a const object, and by
 * announcing traffic through DebugManager and reading what reaches standard output. The
 * constructor's three flags switch client, hub and web lines on, in that order, and a line whose
 * switch is off formats to an empty string.
 */
#include "CDMDebug.h"

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <server/WebServerManager.h>
#include <torvane/DebugManager.h>

#include <gtest/gtest.h>

namespace torvaned {
namespace {

using vesk::DebugManager;
using vesk::DebugManagerListener;
using webserver::WebServerManager;

class CDMDebugTest : public ::testing::Test {
protected:
    // Declared before the instances, because members are built in this order and destroyed in
    // reverse: the directory is there before the managers and outlives them.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<DebugManager, WebServerManager> instances;
};

TEST_F(CDMDebugTest, CoreLinesFollowTheirSwitches) {
    const CDMDebug clientOnly(true, false, false);
    EXPECT_EQ(clientOnly.formatCoreLine("$Lock x|", DebugManagerListener::KIND_HUB, 0, "10.0.0.1:411"), "");
    EXPECT_EQ(clientOnly.formatCoreLine("CINF x\n", DebugManagerListener::KIND_CLIENT, 0, "127.0.0.1:4000"),
              "Client (TCP):\t[Incoming][127.0.0.1:4000]\tCINF x\n");
    EXPECT_EQ(clientOnly.formatCoreLine("URES x", DebugManagerListener::KIND_CLIENT_UDP, 1, "127.0.0.1:4001"),
              "Client (UDP):\t[Outgoing][127.0.0.1:4001]\tURES x");
    // A kind of no switch has no label and is printed whatever the switches say.
    EXPECT_EQ(clientOnly.formatCoreLine("odd", 7, 0, "a"), ":\t[Incoming][a]\todd");

    const CDMDebug hubOnly(false, true, false);
    // Direction 2 reads Outgoing, just as 1 does above. Only the password is replaced; the closing
    // pipe stays.
    EXPECT_EQ(hubOnly.formatCoreLine("$MyPass secret|", DebugManagerListener::KIND_HUB, 2, "10.0.0.1:411"),
              "Hub:\t[Outgoing][10.0.0.1:411]\t$MyPass <hidden>|");
    EXPECT_EQ(hubOnly.formatCoreLine("CINF x", DebugManagerListener::KIND_CLIENT, 0, "x"), "");
    EXPECT_EQ(hubOnly.formatWebLine("{}", 0, 0, "127.0.0.1"), "");
}

TEST_F(CDMDebugTest, WebLinesOnlyWithTheWebSwitch) {
    const CDMDebug web(false, false, true);
    EXPECT_EQ(web.formatWebLine("{\"path\":\"/x\"}", 0, 0, "127.0.0.1"),
              "API (socket):\t[Incoming][127.0.0.1]\t{\"path\":\"/x\"}");
    EXPECT_EQ(web.formatWebLine("GET /api/v1/x", 1, 1, "::1"), "API (HTTP):\t[Outgoing][::1]\tGET /api/v1/x");
    EXPECT_EQ(web.formatWebLine("GET /index.html", 2, 0, "::1"), "HTTP file request:\t[Incoming][::1]\tGET /index.html");
    // As with core lines, an unknown type gets an empty label and is still printed, here with the
    // web switch on.
    EXPECT_EQ(web.formatWebLine("x", 9, 0, "::1"), ":\t[Incoming][::1]\tx");
    EXPECT_EQ(web.formatCoreLine("$Lock|", DebugManagerListener::KIND_HUB, 0, "h"), "");
}

TEST_F(CDMDebugTest, PrintsAnnouncedTrafficUntilDestroyed) {
    {
        CDMDebug printer(false, true, false);
        ::testing::internal::CaptureStdout();
        // The capture is read right after this call, so the line must be printed before announce
        // returns.
        DebugManager::announce("HPAS secret", DebugManagerListener::KIND_HUB, DebugManagerListener::OUTGOING,
                               "127.0.0.1:1511");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Hub:\t[Outgoing][127.0.0.1:1511]\tHPAS <hidden>\n");
    }
    ::testing::internal::CaptureStdout();
    // The printer went out of scope above, so the same announcement must now print nothing.
    DebugManager::announce("HPAS secret", DebugManagerListener::KIND_HUB, DebugManagerListener::OUTGOING, "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
} // namespace torvaned
