#include "database/ItemVersion.h"

const char* const ItemVersion::T_ServerTimeStamp = "ServerTimeStamp";
const char* const ItemVersion::T_Sequence = "Sequence";

ItemVersion::ItemVersion() : LongUnsignedInteger(1) {}
ItemVersion::ItemVersion(const char*) : LongUnsignedInteger(1) {}
const char* ItemVersion::load(TokenReader&) { return nullptr; }
const char* ItemVersion::save(TokenWriter&) const { return nullptr; }
const char* ItemVersion::save(const char*) const { return nullptr; }
const char* ItemVersion::save() const { return String_ItemVersion_Null_Directory; }
ItemVersion& ItemVersion::operator++() { LongUnsignedInteger::operator++(); return *this; }
ItemVersion ItemVersion::operator++(int) { ItemVersion old(*this); ++*this; return old; }
