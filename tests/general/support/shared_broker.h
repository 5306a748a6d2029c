#ifndef KORVA_TESTS_GENERAL_SHARED_BROKER_H
#define KORVA_TESTS_GENERAL_SHARED_BROKER_H
// One private broker for a whole test program.

#include <gtest/gtest.h>
#include <string>

#include "general/support/test_broker.h"

namespace korvatest {

// The broker of a whole test program: started before its first test and
// stopped after its last.  A test file registers it once with
//   const auto* const environment =
//       ::testing::AddGlobalTestEnvironment(new korvatest::SharedBroker);
class SharedBroker : public ::testing::Environment {
public:
    static TestBroker* broker() { return instance(); }
    // Empty when it started.
    static const std::string& startError() { return error(); }

    void SetUp() override
    {
        instance() = new TestBroker;
        error() = instance()->start();
    }
    void TearDown() override
    {
        delete instance();
        instance() = nullptr;
    }

private:
    static TestBroker*& instance()
    {
        static TestBroker* b = nullptr;
        return b;
    }
    static std::string& error()
    {
        static std::string e;
        return e;
    }
};

}  // namespace korvatest

#endif
