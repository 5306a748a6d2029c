#include "general/KorvaException.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "general/debug.h"

namespace {

using Args = KorvaException::ArgsDef;

const char kVersion[] = "v9.3.0.12(93685)";

}  // namespace

namespace korvatest {
// An exception that carries an operating-system error code.
class ErrnoException : public KorvaException {
public:
    ErrnoException(const char* file, int line, const ArgsDef& def, int code)
        : KorvaException(file, line, def, nullptr)
    {
        setErrorCode(code);
    }
};

class NestedException : public DomainException {
public:
    using DomainException::DomainException;
};
}  // namespace korvatest

namespace {

std::string brief(const Args& args) { return KorvaException(nullptr, 0, args, nullptr).what(true); }

TEST(KorvaException, TemplateExpansion)
{
    struct Case {
        const char* tmpl;
        Args args;
        const char* expected;
    } cases[] = {
        {"%A%%%s", Args("id", "%A%%%s", "A", "x", "s1", "y"), "x%y"},
        {"'%s' is not set", Args("id", "'%s' is not set", "s0", "HOME"), "'HOME' is not set"},
        {"%d and %s", Args("id", "%d and %s", "d0", 4, "s1", "four"), "4 and four"},
        {"100%5", Args("id", "100%5"), "100%5"},
        {"ends in %", Args("id", "ends in %"), "ends in %"},
        {"a % b", Args("id", "a % b"), "a % b"},
        {"missing %who here", Args("id", "missing %who here"), "missing ? here"},
        {"%s%s", Args("id", "%s%s", "s0", "p"), "p?"},
        {"[%Name_2x]", Args("id", "[%Name_2x]", "Name_2x", "v"), "[v]"},
        {"%s0 literal", Args("id", "%s0 literal", "s0", "named"), "named literal"},
        {"", Args("id", ""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(brief(c.args), c.expected) << c.tmpl;
}

TEST(KorvaException, ArgumentsAndProperties)
{
    Args six("id", "%a%b%c%d%e%f%g", "a", "1", "b", 2, "c", std::string("3"), "d", "4", "e", "5",
             "f", "6", "g", "7", static_cast<const char*>(nullptr));
    KorvaException e(nullptr, 0, six, nullptr);
    // %d is positional (d3); the others are named.
    EXPECT_STREQ(e.what(true), "123?567");
    EXPECT_EQ(e.getProperty("g"), "7");
    EXPECT_EQ(e.getProperty("nothing"), "");
    EXPECT_STREQ(e.getMessageId(), "id");

    Args repeated("id", "%k", "k", "first", "k", "last");
    EXPECT_EQ(brief(repeated), "last");
}

TEST(KorvaException, BriefAndFullForms)
{
    KorvaException def;
    EXPECT_STREQ(def.what(true), "");
    EXPECT_EQ(std::string(def.what(false)), std::string("KorvaException: ; ") + kVersion);

    KorvaException e("/build/x/src/ipc.cpp", 42,
                     Args("id", "cannot connect to %host", "host", "h1"), nullptr);
    EXPECT_STREQ(e.what(), "cannot connect to h1");
    EXPECT_EQ(
        std::string(e.what(false)),
        std::string("KorvaException: cannot connect to h1; /build/x/src/ipc.cpp(42); ") + kVersion);
    // The cached texts stay at one address.
    EXPECT_EQ(e.what(true), e.what(true));
    EXPECT_EQ(e.what(false), e.what(false));
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "cannot connect to h1");

    KorvaException plain("a 100% plain text");
    EXPECT_STREQ(plain.what(), "a 100% plain text");
}

TEST(KorvaException, SourceFileIsShortenedAtSrc)
{
    struct Case {
        const char* file;
        const char* shown;
    } cases[] = {
        {"d:\\build\\src\\general\\ipc.cpp", "\\src\\general\\ipc.cpp"},
        {"\\src\\ipc.cpp", "\\src\\ipc.cpp"},
        {"general/ipc.cpp", "general/ipc.cpp"},
    };
    for (const Case& c : cases) {
        KorvaException e(c.file, 7, Args("id", "t"), nullptr);
        EXPECT_EQ(std::string(e.what(false)),
                  std::string("KorvaException: t; ") + c.shown + "(7); " + kVersion);
    }
}

TEST(KorvaException, ErrorCodeSuffix)
{
    korvatest::ErrnoException e(nullptr, 0, Args("id", "open failed"), ENOENT);
    std::string sys = std::strerror(ENOENT);
    while (!sys.empty() && (sys.back() == '.' || static_cast<unsigned char>(sys.back()) <= 0x20))
        sys.pop_back();
    EXPECT_EQ(std::string(e.what(true)), "open failed; " + sys);
    EXPECT_EQ(std::string(e.what(false)),
              "korvatest::ErrnoException: open failed; " + sys + "; " + kVersion);
    EXPECT_EQ(e.getErrorCode(), ENOENT);
}

TEST(KorvaException, InnerChainRendersOneLineEach)
{
    KorvaException* base = new KorvaException(nullptr, 0, Args("id", "disk full"), nullptr);
    DomainException middle(nullptr, 0, Args("id", "write failed"), base);
    delete base;  // the chain holds its own copy
    SecureCommsException top(nullptr, 0, Args("id", "send failed"), &middle);

    EXPECT_STREQ(top.what(true), "send failed\nwrite failed\ndisk full");
    EXPECT_EQ(std::string(top.what(false)), std::string("SecureCommsException: send failed; ") +
                                                kVersion + "\nDomainException: write failed; " +
                                                kVersion + "\nKorvaException: disk full; " +
                                                kVersion);
    ASSERT_NE(top.getInnerException(), nullptr);
    EXPECT_EQ(top.getInnerException()->whatAmI(), "DomainException");
    EXPECT_STREQ(top.getBaseException()->what(), "disk full");
    EXPECT_EQ(middle.getBaseException()->getBaseException(), middle.getBaseException());
    KorvaException lone;
    EXPECT_EQ(lone.getBaseException(), &lone);
}

TEST(KorvaException, CopiesShareTheInnerException)
{
    KorvaException cause(nullptr, 0, Args("id", "cause"), nullptr);
    KorvaException* a = new KorvaException(nullptr, 0, Args("id", "outer"), &cause);
    KorvaException b(*a);
    EXPECT_EQ(a->getInnerException(), b.getInnerException());
    delete a;
    ASSERT_NE(b.getInnerException(), nullptr);
    EXPECT_STREQ(b.getInnerException()->what(), "cause");
    EXPECT_STREQ(b.what(), "outer\ncause");

    // Assignment leaves the target as it was.
    KorvaException c(nullptr, 0, Args("id", "kept"), nullptr);
    c = b;
    EXPECT_STREQ(c.what(), "kept");
}

TEST(KorvaException, CloneKeepsTheClass)
{
    SecureCommsException s(nullptr, 0, Args("id", "tls"), nullptr);
    KorvaException* sc = s.clone();
    EXPECT_EQ(sc->whatAmI(), "SecureCommsException");
    EXPECT_NE(dynamic_cast<SecureCommsException*>(sc), nullptr);
    EXPECT_STREQ(sc->what(), "tls");
    delete sc;

    BadPkcs11TokenPasswordException bad;
    EXPECT_EQ(bad.whatAmI(), "BadPkcs11TokenPasswordException");
    KorvaException* bc = bad.clone();
    EXPECT_EQ(bc->whatAmI(), "KorvaException");
    delete bc;

    korvatest::NestedException n(nullptr, 0, Args("id", "n"), nullptr);
    EXPECT_EQ(n.whatAmI(), "korvatest::NestedException");
}

TEST(KorvaException, ThrownByValueAndCaughtByBase)
{
    try {
        KorvaException cause(nullptr, 0, Args("id", "root"), nullptr);
        throw SecureCommsException("f.cpp", 3, Args("id", "outer %s", "s0", "x"), &cause);
    } catch (const KorvaException& e) {
        EXPECT_EQ(e.whatAmI(), "SecureCommsException");
        EXPECT_STREQ(e.what(), "outer x\nroot");
    }
}

TEST(KorvaException, DumpWritesTemplateAndProperties)
{
    testing::internal::CaptureStderr();
    KorvaException(nullptr, 0, Args("id", "tmpl %b", "b", "2", "a", "1"), nullptr).dump();
    KorvaException().dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tmpl %b\ta=\"1\"\n\tb=\"2\"\nUnknown exception");
}

TEST(KorvaException, LogWritesTheFullTextLiterally)
{
    char dir[] = "/tmp/korva_exc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log";
    Debug::Logger* logger = Debug::Logger::getLogger();
    ASSERT_EQ(logger->start(path.c_str(), 3), nullptr);

    KorvaException e(nullptr, 0, Args("id", "100%s %n done", "s0", "%s%n"), nullptr);
    e.log(3);
    KorvaException(nullptr, 0, Args("id", "too detailed"), nullptr).log(4);
    KorvaException(nullptr, 0, Args("id", "always"), nullptr).log(Debug::Logger::LogAlways);
    logger->stop();
    logger->setLevel(0);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    EXPECT_NE(log.find("KorvaException: 100%s%n ? done; v9.3.0.12(93685)\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("too detailed"), std::string::npos) << log;
    EXPECT_NE(log.find("KorvaException: always;"), std::string::npos) << log;
    unlink(path.c_str());
    rmdir(dir);
}

TEST(KorvaException, SafeStrdup)
{
    EXPECT_EQ(KorvaException::SafeStrdup(nullptr), nullptr);
    char* p = KorvaException::SafeStrdup("abc");
    EXPECT_STREQ(p, "abc");
    std::free(p);
}

}  // namespace
