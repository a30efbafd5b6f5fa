// One JSON type for the whole native side: keys keep their insertion order,
// because the records that cross the bridge are specified with a key order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace lyrafold {

using Json = nlohmann::ordered_json;

// How a value that has the wrong kind is named in argument failures: "integer `5`", "map".
inline std::string json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace lyrafold
