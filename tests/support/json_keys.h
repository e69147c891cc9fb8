#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testutil {

// The member names of a JSON object in their order, for checking the order answers keep.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace testutil
