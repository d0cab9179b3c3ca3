// The names gantrel-browse gives: metric names from browse paths, label names, and making
// names unique. Pure functions, thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace browse {

// A browse name in snake_case: a lower-case letter or digit run after a lower-case letter or
// digit, and an upper-case letter followed by a lower-case one after upper-case letters, start
// a new word ("Boiler1Temperature" -> "boiler1_temperature", "PLCStatus" -> "plc_status");
// every byte outside [a-zA-Z0-9] counts as "_", a run of them as one, and none starts or ends
// the result ("Temp (°C)" -> "temp_c"). May be empty.
std::string snakeCase(std::string_view text);

// The metric name of a browse path: the snake_case of each name, the empty ones left out,
// joined by "_"; "_" before a leading digit; "unnamed" when nothing is left. Always a valid
// metric name.
std::string metricName(std::span<const std::string_view> path);

// The label name that a type's browse name gives: its snake_case without a trailing "_type"
// ("BoilerType" -> "boiler"); empty when that is no valid label name or could be taken for a
// level label ("level2").
std::string typeLabelName(std::string_view typeName);

// The metrics gantrel registers itself; a node's metric must not take their names.
std::span<const std::string_view> reservedMetricNames();

// Makes the wanted names unique, in order: the first to want a name that is free gets it; the
// others, and one that wants a reserved name, get it with the first suffix "_2", "_3", ... that
// neither another wanted name nor a reserved one is.
std::vector<std::string> uniqueNames(std::vector<std::string> wanted);

}  // namespace browse
