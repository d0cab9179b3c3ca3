/*
 * Turns OPC UA browse names into metric and label names and makes the metric names unique against
 * one another and against the names gantrel registers itself. snakeCase is the base step;
 * metricName joins a path's parts with it, and typeLabelName trims a type name into a label name.
 * uniqueNames treats kReserved as names already given. No function keeps state between calls.
 */
#include "browse/names.h"

#include <unordered_set>

namespace browse {
namespace {

// ASCII only: every byte of a multi-byte UTF-8 character counts as a separator in snakeCase.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// gantrel's own metrics, the process metrics and those of its metrics handler.
constexpr std::string_view kReserved[] = {
    "gantrel_build_info",
    "gantrel_gauges_without_sample",
    "gantrel_message_count",
    "gantrel_uptime_seconds",
    "process_cpu_seconds_total",
    "process_max_fds",
    "process_open_fds",
    "process_resident_memory_bytes",
    "process_start_time_seconds",
    "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes",
    "promhttp_metric_handler_requests_in_flight",
    "promhttp_metric_handler_requests_total",
};

}  // namespace

std::string snakeCase(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  bool gap = false;  // a word boundary is due before the next letter or digit
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!lower(c) && !upper(c) && !digit(c)) {
      gap = true;
      continue;
    }
    if (upper(c) && i > 0) {
      char prev = text[i - 1];
      bool nextLower = i + 1 < text.size() && lower(text[i + 1]);
      // "PLCStatus": at 'S' the previous letter 'C' is upper-case and the next 't' lower-case, so
      // a word starts there, giving "plc_status".
      if (lower(prev) || digit(prev) || (upper(prev) && nextLower)) gap = true;
    }
    // A separator before the first letter or digit adds nothing, since out is still empty.
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string metricName(std::span<const std::string_view> path) {
  std::string out;
  for (std::string_view name : path) {
    std::string part = snakeCase(name);
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  if (out.empty()) return "unnamed";
  if (digit(out[0])) out.insert(0, "_");
  return out;
}

std::string typeLabelName(std::string_view typeName) {
  std::string name = snakeCase(typeName);
  if (name.size() > 5 && name.ends_with("_type")) name.resize(name.size() - 5);
  if (name.empty() || digit(name[0])) return "";
  // Rejects "level" followed only by digits, so that a type name cannot clash with the "level<n>"
  // labels; "level" alone passes.
  if (name.starts_with("level") && name.size() > 5 &&
      name.find_first_not_of("0123456789", 5) == std::string::npos) {
    return "";
  }
  return name;
}

std::span<const std::string_view> reservedMetricNames() { return kReserved; }

std::vector<std::string> uniqueNames(std::vector<std::string> wanted) {
  std::unordered_set<std::string> given;
  for (std::string_view r : kReserved) given.emplace(r);
  // taken holds every wanted name from the start, so a suffix never takes a name a later entry
  // wants: ["a", "a", "a_2"] gives "a", "a_3", "a_2".
  std::unordered_set<std::string> taken(given);
  taken.insert(wanted.begin(), wanted.end());
  for (std::string& name : wanted) {
    if (given.insert(name).second) continue;
    for (int n = 2;; ++n) {
      std::string candidate = name + "_" + std::to_string(n);
      if (taken.count(candidate) == 0) {
        name = std::move(candidate);
        break;
      }
    }
    given.insert(name);
    taken.insert(name);
  }
  return wanted;
}

}  // namespace browse
