// The value of a gauge of the process-wide registry, as a scrape would read it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"

// The sample's value, or nothing if a scrape shows no such sample. The sample is named as the
// text format writes it: "name", or "name{a=\"b\"}" for a labelled one.
inline std::optional<double> gaugeValue(std::string_view sample) {
  prom::Gathered gathered;
  if (!prom::defaultRegistry().gather(gathered)) return std::nullopt;
  std::string text = "\n";
  prom::encode(gathered, prom::Format::Text, text);
  size_t at = text.find("\n" + std::string(sample) + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 1 + sample.size() + 1, nullptr);
}
