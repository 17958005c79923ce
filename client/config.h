// The client's resolved settings: built once at start-up from defaults, the command line,
// the JSON file, the host environment and the mode profile, then shared read-only.
#pragma once

#include <string>

#include "base/error.h"
#include "tunnel/settings.h"

namespace client {

// The settings record both programs share; the client fills the options it offers.
using Config = tunnel::Settings;

// Fills `config` from the first JSON object in the file at `path`: keys are matched to the
// options' JSON keys without regard to case, unknown keys are ignored, absent keys leave
// their fields.
base::Error parseJSONConfig(Config& config, const std::string& path);

}  // namespace client
