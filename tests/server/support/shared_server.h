#ifndef KORVA_TESTS_SERVER_SHARED_SERVER_H
#define KORVA_TESTS_SERVER_SHARED_SERVER_H
// Fixtures of end-to-end tests that share one korvad across a suite.

#include <gtest/gtest.h>
#include <string>

#include "database/dbclient.h"
#include "korvad_fixture.h"

namespace korvatest {

// One korvad for every test of a suite, with the data format set so that
// many sessions may connect at once.
class SharedKorvadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new KorvadServer();
        startError = server->start();
        if (startError.empty()) startError = server->setCurrentDataFormat();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_EQ(startError, "") << server->log(); }

    inline static KorvadServer* server = nullptr;
    inline static std::string startError;
};

// The same with a client connected for each test; data is the server's
// data directory.
class ConnectedKorvadTest : public SharedKorvadTest {
protected:
    void SetUp() override
    {
        SharedKorvadTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(server->connect(client), "");
        data = server->dataDir();
    }
    void TearDown() override { client.disconnect(); }

    KorvadProtocol::DbClient client;
    std::string data;
};

}  // namespace korvatest

#endif
