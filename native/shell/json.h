// One JSON type for the whole native side: keys keep their insertion order,
// because the records that cross the bridge are specified with a key order.
#pragma once

#include <nlohmann/json.hpp>

namespace lyrafold {
using Json = nlohmann::ordered_json;
}
