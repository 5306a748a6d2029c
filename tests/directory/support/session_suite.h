#ifndef KORVA_TESTS_DIRECTORY_SESSION_SUITE_H
#define KORVA_TESTS_DIRECTORY_SESSION_SUITE_H
// A test suite sharing one private slapd and one library session; Config
// gives the slapd's options through a static make().

#include <gtest/gtest.h>

#include "qoj_text.h"
#include "slapd_fixture.h"

namespace korvatest {

template <typename Config>
class SessionSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared().open(Config::make()); }
    static void TearDownTestSuite() { shared().close(); }
    void SetUp() override
    {
        ld = shared().ld;
        slapd = shared().slapd;
        ASSERT_NE(nullptr, ld) << ldapErrCode;
    }
    static SharedSession& shared()
    {
        static SharedSession session;
        return session;
    }
    LDAP* ld = nullptr;
    Slapd* slapd = nullptr;
};

}  // namespace korvatest

#endif
