/*
 * Pairs printf-style patterns with the functions that fill them. Each pattern is one element with
 * the object's uri and a nested invalidation that names what went stale: the discussions, the
 * comments or the state. Apart from the discussion-added one, the patterns come in two forms, for
 * an integer id and for a text id, and overloads choose between them.
 */
#ifndef KORVA_DATABASE_DISCUSSIONNOTIFICATION_H
#define KORVA_DATABASE_DISCUSSIONNOTIFICATION_H
// The data change notification texts of the discussion writes, one function
// per format.  The Uri and the identifiers are XML-escaped; a value without
// & < > or " comes out unchanged.

#include <string>

#include "general/catalogue.h"

namespace discussion {

// The text is used as a printf pattern, so a literal per cent sign in it would have to be doubled.
KORVA_CATALOGUE(String_DCN_DiscussionAdded__s, 5100,
                "<dc uri=\"%s\" ><invalidation name=\"discussions\" /></dc>");
// The placeholders are filled by position: uri, id, sequence, timestamp. Reordering the attributes
// means reordering the arguments in the function too.
KORVA_CATALOGUE(String_DCN_CommentAdded__s_d, 5101,
                "<dc uri=\"%s\" id=\"%d\" uwqSequence=\"%d\" uwqTimestamp=\"%d\" ><invalidation "
                "name=\"comments\" /></dc>");
KORVA_CATALOGUE(String_DCN_CommentAdded__s_s, 5102,
                "<dc uri=\"%s\" id=\"%s\" uwqSequence=\"%d\" uwqTimestamp=\"%d\" ><invalidation "
                "name=\"comments\" /></dc>");
KORVA_CATALOGUE(String_DCN_DiscussionChanged__s_d, 5103,
                "<dc uri=\"%s\" id=\"%d\" uwqSequence=\"%d\" uwqTimestamp=\"%d\" ><invalidation "
                "name=\"state\" /></dc>");
KORVA_CATALOGUE(String_DCN_DiscussionChanged__s_s, 5104,
                "<dc uri=\"%s\" id=\"%s\" uwqSequence=\"%d\" uwqTimestamp=\"%d\" ><invalidation "
                "name=\"state\" /></dc>");
KORVA_CATALOGUE(String_DCN_DiscussionDeleted__s_d, 5105,
                "<dc uri=\"%s\" id=\"%d\" ><invalidation name=\"state\" /></dc>");
KORVA_CATALOGUE(String_DCN_DiscussionDeleted__s_s, 5106,
                "<dc uri=\"%s\" id=\"%s\" ><invalidation name=\"state\" /></dc>");

std::string dcnDiscussionAdded(const std::string& uri);
// The type of id selects the pattern; the integer 7 and the text "7" both come out as id="7".
std::string dcnCommentAdded(const std::string& uri, int id, int sequence, int timestamp);
std::string dcnCommentAdded(const std::string& uri, const std::string& id, int sequence,
                            int timestamp);
std::string dcnDiscussionChanged(const std::string& uri, int id, int sequence, int timestamp);
std::string dcnDiscussionChanged(const std::string& uri, const std::string& id, int sequence,
                                 int timestamp);
std::string dcnDiscussionDeleted(const std::string& uri, int id);
std::string dcnDiscussionDeleted(const std::string& uri, const std::string& id);
// The whole message: <dcmessage>, the element, </dcmessage>.
std::string dcnMessage(const std::string& element);

}  // namespace discussion

#endif
