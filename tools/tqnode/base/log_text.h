// How times and texts look in tqnode's logs and node locks.
#pragma once

#include <ctime>
#include <string>

namespace tqnode {

// A time as local time in strftime's `format`.
std::string LocalTime(time_t t, const char* format);
// The form of every time in tqnode's logs and node locks.
constexpr const char* kLogTimeFormat = "%Y-%m-%dT%H:%M:%S%z";

// A text in double quotes, with " and \ escaped and control characters as ?.
std::string Quoted(const std::string& text);

}  // namespace tqnode
