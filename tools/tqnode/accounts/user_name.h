// User names compared as a caller means them: without regard to case, for
// every letter code page 437 has in both cases (A-Z, and Ä Å Æ Ç É Ñ Ö Ü,
// and the Greek capitals the code page holds), not only ASCII.
#pragma once

#include <string>

namespace tqnode {

// A name (UTF-8) with every such letter in lower case: two names match when
// their folded forms are equal.
std::string FoldUserName(const std::string& utf8);

// The user base's collation for names: <0, 0, >0 as strcmp of the folded
// forms.
int CompareUserNames(const std::string& a, const std::string& b);

}  // namespace tqnode
