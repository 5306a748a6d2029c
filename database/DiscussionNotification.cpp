/*
 * Fills the notification patterns with the values of one change. Each element function escapes its
 * text values and passes them to format in the order of the pattern's placeholders; dcnMessage
 * then wraps the finished element for sending.
 */
#include "database/DiscussionNotification.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "general/notification_text.h"

namespace discussion {

namespace {

// Measures first, then writes, so the text has no fixed length limit. For the discussion-added
// pattern and the uri "a", the first pass returns 53, the buffer gets 54 bytes with the
// terminator, and the string keeps 53. A formatting error gives a negative count and so an empty
// string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::vector<char> text(static_cast<size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    return std::string(text.data(), static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string dcnDiscussionAdded(const std::string& uri)
{
    // The escaped temporary lives until the whole call to format has finished, so its c_str()
    // stays valid there.
    return format(String_DCN_DiscussionAdded__s.text, xml_escaped(uri).c_str());
}

std::string dcnCommentAdded(const std::string& uri, int id, int sequence, int timestamp)
{
    return format(String_DCN_CommentAdded__s_d.text, xml_escaped(uri).c_str(), id, sequence,
                  timestamp);
}

std::string dcnCommentAdded(const std::string& uri, const std::string& id, int sequence,
                            int timestamp)
{
    return format(String_DCN_CommentAdded__s_s.text, xml_escaped(uri).c_str(),
                  xml_escaped(id).c_str(), sequence, timestamp);
}

std::string dcnDiscussionChanged(const std::string& uri, int id, int sequence, int timestamp)
{
    return format(String_DCN_DiscussionChanged__s_d.text, xml_escaped(uri).c_str(), id, sequence,
                  timestamp);
}

std::string dcnDiscussionChanged(const std::string& uri, const std::string& id, int sequence,
                                 int timestamp)
{
    return format(String_DCN_DiscussionChanged__s_s.text, xml_escaped(uri).c_str(),
                  xml_escaped(id).c_str(), sequence, timestamp);
}

std::string dcnDiscussionDeleted(const std::string& uri, int id)
{
    return format(String_DCN_DiscussionDeleted__s_d.text, xml_escaped(uri).c_str(), id);
}

std::string dcnDiscussionDeleted(const std::string& uri, const std::string& id)
{
    return format(String_DCN_DiscussionDeleted__s_s.text, xml_escaped(uri).c_str(),
                  xml_escaped(id).c_str());
}

std::string dcnMessage(const std::string& element)
{
    // The element goes in as it is: it is already markup, and escaping it again would turn its
    // tags into plain text.
    return std::string(String_DCN_Message_Open.text) + element + String_DCN_Message_Close.text;
}

}  // namespace discussion
