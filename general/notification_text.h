#ifndef KORVA_GENERAL_NOTIFICATION_TEXT_H
#define KORVA_GENERAL_NOTIFICATION_TEXT_H
// Pieces shared by every data change notification text.
//
// Catalogue ids: 1960-1969.

#include <string>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_DCN_Message_Open, 1960, "<dcmessage>");
KORVA_CATALOGUE(String_DCN_Message_Close, 1961, "</dcmessage>");

// The text with & < > and " replaced by their XML entities, for attribute
// values and element content; the single quote stays as it is.
std::string xml_escaped(const std::string& text);

// Whether the text is well-formed XML content on its own: character data,
// the five predefined entities and character references, and elements that
// are opened and closed in order (with well-formed attributes).  No CDATA
// section, comment, processing instruction or declaration; no "]]>"; no
// control character but tab, line feed and carriage return.
bool xml_content_well_formed(const std::string& text);

#endif
