// "Did you mean": the known name nearest to one that was mistyped, for the
// messages that refuse an unknown option, setting or field.
#pragma once

#include <string>
#include <vector>

namespace tqnode {

// The one name of `known` the mistyped `name` most likely meant: the same
// without regard to case, else the only one that holds it or that it holds,
// else the nearest by edits (a letter wrong, missing, extra or two swapped)
// when that is near enough to be a slip and no other is as near. Empty
// when none is.
std::string NearestName(const std::string& name, const std::vector<std::string>& known);

// ` (did you mean "NAME"?)` for NearestName's answer, or nothing.
std::string DidYouMean(const std::string& name, const std::vector<std::string>& known);

}  // namespace tqnode
