#ifndef KORVA_TESTS_DIRECTORY_QOJ_TEXT_H
#define KORVA_TESTS_DIRECTORY_QOJ_TEXT_H
// A text the library handed out, copied and released; "<null>" for none.

#include <string>

#include "directory/qoj.h"

namespace korvatest {

inline std::string take(char* s)
{
    std::string out = s ? s : "<null>";
    mvxlib_memfree(s);
    return out;
}

}  // namespace korvatest

#endif
