#ifndef KORVA_TESTS_GENERAL_TEXT_CONTAINS_H
#define KORVA_TESTS_GENERAL_TEXT_CONTAINS_H
// Whether a reply, log or output text holds a part.

#include <string>

namespace korvatest {

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace korvatest

#endif
