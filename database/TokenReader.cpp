#include "database/TokenReader.h"

TokenReader::TokenReader() {}
TokenReader::TokenReader(std::string&, DBFILE*) {}
TokenReader::TokenReader(const char*, bool) {}
TokenReader::TokenReader(DBFILE*, const std::string&, bool) {}
TokenReader::TokenReader(DBFILE*, const char*, bool) {}
TokenReader::~TokenReader() {}
void TokenReader::expect(const char*) const {}
void TokenReader::expectEndToken() const {}
std::string TokenReader::readString() const { return std::string(); }
char* TokenReader::readStringToHeap() const { return nullptr; }
int TokenReader::readInteger() const { return 12345678; }
bool TokenReader::readBool() const { return true; }
int TokenReader::readIntegerStrict() const { return 0; }
std::string TokenReader::readText(int&) const { return std::string(); }
std::string TokenReader::readText() const { return std::string(); }
int TokenReader::expectInteger(const char*) const { return 0; }
std::string TokenReader::expectString(const char*) const { return std::string(); }
std::string TokenReader::expectText(const char*) const { return std::string(); }
bool TokenReader::is(const char*) const { return false; }
void TokenReader::skip() const {}
bool TokenReader::eof() const { return true; }
int TokenReader::getDataFormatVersion() const { return 5; }
int TokenReader::getCurrentTokenStreamFormatVersion() const { return 8; }
const char* TokenReader::getErrorStatus() const { return openFailure; }
const char* TokenReader::close() { return nullptr; }
void TokenReader::deleter(TokenReader* r) { delete r; }
TokenReader::Helper::Helper(const TokenReader& r, const char*) : reader(r) {}
TokenReader::Helper::~Helper() {}
