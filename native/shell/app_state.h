// The one piece of managed native state, created at start and handed to commands.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "audio/status.h"
#include "shell/guarded.h"

namespace lyrafold {

using PreparedTable = std::map<std::string, std::filesystem::path>;

struct AudioState {
    // Shared handles, so an engine thread keeps them after audio_start has returned.
    std::shared_ptr<Guarded<Status>> status = std::make_shared<Guarded<Status>>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Prepared-source id → local cache file.
    Guarded<PreparedTable> prepared;
};

}  // namespace lyrafold
