// Writing a gathered scrape (registry.h) in the exposition formats, choosing the format from an
// Accept header, and gzip.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/prom/registry.h"

namespace prom {

enum class Format {
  Text,            // text exposition format 0.0.4
  ProtoDelimited,  // io.prometheus.client.MetricFamily messages, each after its varint length
  ProtoText,       // the same messages in protobuf text format, each followed by a line feed
  ProtoCompact,    // the same in one-line protobuf text format, each followed by a line feed
};

// The format an Accept header asks for. The header is split at ","; each part is a media type
// ("type/subtype") and ";"-separated name=value parameters, blanks trimmed; "q" is the part's
// weight (default 1). Parts that name a supported format take part; the one with the highest q
// wins, the first in the header among equal q. Wildcards and unknown types match nothing. Text
// when nothing matches or the header is empty or absent.
Format negotiateFormat(std::string_view accept);

// Whether an Accept-Encoding header asks for gzip: one of its ","-separated parts, blanks
// trimmed, is exactly "gzip" or begins with "gzip;" (whatever its q, even q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// The Content-Type value of a format.
std::string_view contentType(Format format);

// Appends the families of a scrape to out in the given format. Reusing out across scrapes
// keeps the encoding free of allocations.
void encode(const Gathered& gathered, Format format, std::string& out);

// Appends the value as the text format writes it: "1", "0", "-1", "NaN", "+Inf", "-Inf", else
// the shortest text that reads back exactly ("0.5", "1.234567e+06").
void appendValue(std::string& out, double v);

// Appends in compressed with gzip (default level, gzip header) to out.
base::Result<void> gzip(std::string_view in, std::string& out);

}  // namespace prom
