#include "database/TokenWriter.h"

TokenWriter::TokenWriter() {}
TokenWriter::TokenWriter(int i) : indent(i) {}
TokenWriter::TokenWriter(std::string&, DBFILE*) {}
TokenWriter::TokenWriter(const char*, bool) {}
TokenWriter::TokenWriter(DBFILE*, const char*, bool) {}
TokenWriter::TokenWriter(DBFILE*, const std::string&, bool) {}
TokenWriter::~TokenWriter() {}
void TokenWriter::write(const char*) {}
void TokenWriter::writeLn(const char*) {}
void TokenWriter::write(const std::string&) {}
void TokenWriter::writeLn(const std::string&) {}
void TokenWriter::writeLn() {}
void TokenWriter::write(int) {}
void TokenWriter::writeInteger(int) {}
void TokenWriter::writeLn(int) {}
void TokenWriter::writeIntegerLn(const char*, int) {}
void TokenWriter::writeBoolLn(const char*, bool) {}
void TokenWriter::writeRealLn(const char*, float) {}
void TokenWriter::writeStringLn(const char*, const std::string&) {}
void TokenWriter::writeText(const std::string&) {}
void TokenWriter::writeEndToken() {}
void TokenWriter::writeEndTokenWithoutIndent() {}
void TokenWriter::addIndent() { ++indent; }
void TokenWriter::removeIndent() { --indent; }
const char* TokenWriter::writeFailed() const { return nullptr; }
const char* TokenWriter::getErrorStatus() const { return openFailure; }
const char* TokenWriter::close() { return nullptr; }
void TokenWriter::deleter(TokenWriter* w) { delete w; }
TokenWriter::Helper::Helper(TokenWriter& w, const char*) : writer(w) {}
TokenWriter::Helper::~Helper() {}
