// Writing a gathered scrape (registry.h) in the exposition formats, choosing the format from an
// Accept header, and gzip.
//
// All functions are pure and thread-safe; a GzipCache keeps what its latest call compressed.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// keeps the encoding free of allocations. With familyEnds, the offset in out just after each
// family is appended to it, one per family in order.
void encode(const Gathered& gathered, Format format, std::string& out,
            std::vector<size_t>* familyEnds = nullptr);

// Appends the value as the text format writes it: "1", "0", "-1", "NaN", "+Inf", "-Inf", else
// the shortest text that reads back exactly ("0.5", "1.234567e+06").
void appendValue(std::string& out, double v);

// Appends in compressed with gzip (default level, gzip header) to out.
base::Result<void> gzip(std::string_view in, std::string& out);

// gzip for bodies that mostly repeat the previous one's bytes, as consecutive scrapes do: static
// tags, setpoints and states keep their values, and two Prometheus servers may scrape the same
// target. The body is cut into segments of kFamiliesPerSegment families, so a value whose text
// grows or shrinks leaves the other segments as they were. Each segment is deflated on its own
// (default level, a fresh stream, ending byte-aligned and not final), so that the compressed
// segments of different scrapes can be put together into one gzip member. A segment whose bytes
// the previous compress() had at the same place reuses their compressed form; the others are
// compressed. When fewer than half of the segments repeat, the body is compressed whole, as
// gzip() does, which is faster than compressing every segment on its own.
//
// Only the latest compress() is kept: about the compressed body's size, plus 48 bytes per
// segment. Thread-safe; concurrent calls compress without holding a lock.
class GzipCache {
 public:
  static constexpr size_t kFamiliesPerSegment = 256;

  GzipCache();
  ~GzipCache();
  GzipCache(const GzipCache&) = delete;
  GzipCache& operator=(const GzipCache&) = delete;

  // Appends body gzipped to out: a single gzip member that decodes to body. familyEnds are the
  // body's family ends as encode() reports them (offsets in body). Returns the number of
  // segments whose compressed bytes were reused.
  base::Result<size_t> compress(std::string_view body, std::span<const size_t> familyEnds,
                                std::string& out);

 private:
  struct State;
  std::mutex mutex_;
  std::shared_ptr<const State> latest_;  // guarded by mutex_
};

}  // namespace prom
