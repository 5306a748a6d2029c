#ifndef KORVA_GENERAL_CATALOGUE_H
#define KORVA_GENERAL_CATALOGUE_H
// The message catalogue: fixed English texts, each with a numeric
// globalisation id, looked up in the code by name.
//
// Each module declares its own entries next to its code with
//   KORVA_CATALOGUE(String_Protocol_Error, 2001, "database protocol error");
// and uses them as String_Protocol_Error.text (or CAT(String_Protocol_Error)).
// Catalogue texts live for the whole run and are never pooled or freed.
//
// Id ranges, one per module, so that ids stay unique:
//   1000-1999 general (runtime)     2000-2999 communications
//   3000-3999 storage layer          4000-4999 server core
//   5000-5999 relational store       7000-7999 registration / notifications
//   8000-8999 administration tool

namespace KorvadProtocol {

struct CatalogueText {
    int id;
    const char* name;
    const char* text;
    operator const char*() const { return text; }
};

}  // namespace KorvadProtocol

#define KORVA_CATALOGUE(name, id, text) \
    inline constexpr ::KorvadProtocol::CatalogueText name { id, #name, text }

#define CAT(name) (name.text)

#endif
