#pragma once

#include <nlohmann/json.hpp>

namespace fw {
// Objects with keys in ascending byte order (event details).
using Json = nlohmann::json;
// Objects with keys in insertion order (command answers).
using OrderedJson = nlohmann::ordered_json;
}  // namespace fw
