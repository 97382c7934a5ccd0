// Internal: PipeWire property dictionaries as plain maps.
#pragma once

#include <map>
#include <string>

struct spa_dict;

namespace velmora {

/// A property dictionary as a map (values never null).
std::map<std::string, std::string> propertyMap(const spa_dict* dict);
/// The value of `key`, or empty.
std::string propertyValue(const std::map<std::string, std::string>& props, const char* key);

} // namespace velmora
