// The value of a gauge of the process-wide registry, as a scrape would read it.
#pragma once

#include <optional>
#include <string_view>

#include "lib/prom/registry.h"

// The gauge's value, or nothing if a scrape shows no sample of it.
inline std::optional<double> gaugeValue(std::string_view name) {
  prom::Gathered gathered;
  if (!prom::defaultRegistry().gather(gathered)) return std::nullopt;
  for (const auto& f : gathered.families) {
    if (f.name == name) return gathered.samples[f.first].value;
  }
  return std::nullopt;
}
