// Saving a prepared source as an ordinary file in the user's Downloads folder.
#pragma once

#include <optional>
#include <string>

#include "base/app_handle.h"
#include "media/cache.h"
#include "base/result.h"

namespace lyrafold {

// "Lyrafold-" + cleaned title + "-" + uuid + "." + extension. The title keeps only Unicode
// letters and digits, blanks, "-" and "_" (the first 50 of them), trimmed; "Mix" when
// nothing remains. No separator, dot or control character can reach the name.
std::string export_name(const std::optional<std::string>& title, const std::string& uuid, const std::string& extension);

// audio_export: copies the prepared file byte for byte to a new file in the Downloads
// folder and returns its path. A failed export leaves no file behind.
Result<std::string> export_audio(const AppHandle& app, PreparedSources& prepared, const std::string& id,
                                 const std::string& extension, const std::optional<std::string>& title);

}  // namespace lyrafold
