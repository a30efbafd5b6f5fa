// Random ids: version-4 UUIDs in their 36-character lower-case hyphenated form.
#pragma once

#include <string>
#include <string_view>

namespace lyrafold {

// A fresh random (version 4) UUID, lower case with hyphens.
std::string new_uuid();

// True for the 36-character hyphenated form (either letter case). Other forms are refused,
// so an id can never carry a path separator or a dot into a file name.
bool is_uuid(std::string_view text);

}  // namespace lyrafold
