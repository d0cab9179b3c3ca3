#include "lib/prom/exposition.h"

#include <libdeflate.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/prom/wire.h"

namespace prom {

namespace {

// Family and metric field numbers of io.prometheus.client.MetricFamily.
constexpr uint32_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr uint32_t kMetricGauge = 2, kMetricCounter = 3;
constexpr uint32_t kValue = 1;
// A Gauge or Counter message: the tag of its double field and 8 bytes.
constexpr size_t kValueMessageSize = 9;

// The longest value text: "-2.2250738585072014e-308".
constexpr size_t kMaxValueSize = 32;

// Writes the text-format value at p and returns its end.
char* writeValue(char* p, double v) {
  if (v == 1) {
    *p = '1';
    return p + 1;
  }
  if (v == 0) {  // -0 as well
    *p = '0';
    return p + 1;
  }
  if (v == -1) {
    p[0] = '-';
    p[1] = '1';
    return p + 2;
  }
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(p, v > 0 ? "+Inf" : "-Inf", 4);
    return p + 4;
  }
  // Shortest exact digits, plain when the decimal exponent is in [-4, 6), else with an exponent
  // of at least two digits ("1e-05", "1.234567e+06").
  double a = std::fabs(v);
  auto format = a >= 1e-4 && a < 1e6 ? std::chars_format::fixed : std::chars_format::scientific;
  return std::to_chars(p, p + kMaxValueSize, v, format).ptr;
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

void encodeText(const Gathered& g, std::string& out, std::vector<size_t>* ends) {
  constexpr std::string_view kHelp = "# HELP ", kType = "\n# TYPE ";
  constexpr std::string_view kGauge = " gauge\n", kCounter = " counter\n";
  size_t bound = 0;
  for (const FamilyView& f : g.families) {
    bound +=
        kHelp.size() + 2 * f.name.size() + 1 + f.helpText.size() + kType.size() + kCounter.size();
    for (size_t i = f.first; i < f.first + f.count; ++i) {
      const SeriesKey* key = g.samples[i].key;
      bound += f.name.size() + (key ? key->text.size() : 0) + 1 + kMaxValueSize + 1;
    }
  }
  // Written through a pointer: no capacity check and no zero fill per metric.
  size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) {
    char* p = buf + start;
    for (const FamilyView& f : g.families) {
      p = put(p, kHelp);
      p = put(p, f.name);
      *p++ = ' ';
      p = put(p, f.helpText);
      p = put(p, kType);
      p = put(p, f.name);
      p = put(p, f.type == MetricType::Counter ? kCounter : kGauge);
      for (size_t i = f.first; i < f.first + f.count; ++i) {
        const Sample& s = g.samples[i];
        p = put(p, f.name);
        if (s.key) p = put(p, s.key->text);
        *p++ = ' ';
        p = writeValue(p, s.value);
        *p++ = '\n';
      }
      if (ends) ends->push_back(static_cast<size_t>(p - buf));
    }
    return static_cast<size_t>(p - buf);
  });
}

size_t labelsSize(const Sample& s) { return s.key ? s.key->proto.size() : 0; }

void encodeDelimited(const Gathered& g, std::string& out, std::vector<size_t>* ends) {
  for (const FamilyView& f : g.families) {
    size_t size = 1 + wire::varintSize(f.name.size()) + f.name.size() + 1 +
                  wire::varintSize(f.help.size()) + f.help.size() + 2;
    for (size_t i = f.first; i < f.first + f.count; ++i) {
      size_t m = labelsSize(g.samples[i]) + 2 + kValueMessageSize;
      size += 1 + wire::varintSize(m) + m;
    }
    wire::appendVarint(out, size);
    wire::appendBytesField(out, kFamilyName, f.name);
    wire::appendBytesField(out, kFamilyHelp, f.help);
    wire::appendVarint(out, kFamilyType << 3);
    wire::appendVarint(out, f.type == MetricType::Counter ? 0 : 1);
    uint32_t valueField = f.type == MetricType::Counter ? kMetricCounter : kMetricGauge;
    for (size_t i = f.first; i < f.first + f.count; ++i) {
      const Sample& s = g.samples[i];
      wire::appendVarint(out, (kFamilyMetric << 3) | 2);
      wire::appendVarint(out, labelsSize(s) + 2 + kValueMessageSize);
      if (s.key) out += s.key->proto;
      wire::appendVarint(out, (valueField << 3) | 2);
      wire::appendVarint(out, kValueMessageSize);
      wire::appendDoubleField(out, kValue, s.value);
    }
    if (ends) ends->push_back(out.size());
  }
}

// A string in protobuf text format: double quotes, C escapes, other control bytes in octal.
void appendProtoString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                       static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)),
                       0};
          out.append(b, 4);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void appendProtoDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    base::appendFloat(out, v);
  }
}

// Protobuf text format; multiLine gives one field per line with two-blank indentation, else
// everything on one line.
void encodeProtoText(const Gathered& g, bool multiLine, std::string& out,
                     std::vector<size_t>* ends) {
  int depth = 0;
  bool lineStart = true;
  auto field = [&](std::string_view name) {
    if (multiLine) {
      out.append(static_cast<size_t>(2 * depth), ' ');
    } else if (!lineStart) {
      out.push_back(' ');
    }
    out += name;
    lineStart = false;
  };
  auto end = [&] {
    if (multiLine) out.push_back('\n');
  };
  auto open = [&](std::string_view name) {
    field(name);
    out += multiLine ? " {\n" : ":{";
    lineStart = true;
    ++depth;
  };
  auto close = [&] {
    --depth;
    if (multiLine) out.append(static_cast<size_t>(2 * depth), ' ');
    out.push_back('}');
    lineStart = false;
    end();
  };
  const char* colon = multiLine ? ": " : ":";
  for (const FamilyView& f : g.families) {
    lineStart = true;
    field("name");
    out += colon;
    appendProtoString(out, f.name);
    end();
    field("help");
    out += colon;
    appendProtoString(out, f.help);
    end();
    field("type");
    out += colon;
    out += f.type == MetricType::Counter ? "COUNTER" : "GAUGE";
    end();
    for (size_t i = f.first; i < f.first + f.count; ++i) {
      const Sample& s = g.samples[i];
      open("metric");
      for (const Label& l :
           s.key ? std::span<const Label>(s.key->labels) : std::span<const Label>()) {
        open("label");
        field("name");
        out += colon;
        appendProtoString(out, l.name);
        end();
        field("value");
        out += colon;
        appendProtoString(out, l.value);
        end();
        close();
      }
      open(f.type == MetricType::Counter ? "counter" : "gauge");
      field("value");
      out += colon;
      appendProtoDouble(out, s.value);
      end();
      close();
      close();
    }
    out.push_back('\n');
    if (ends) ends->push_back(out.size());
  }
}

}  // namespace

void appendValue(std::string& out, double v) {
  char buf[kMaxValueSize];
  out.append(buf, static_cast<size_t>(writeValue(buf, v) - buf));
}

void encode(const Gathered& gathered, Format format, std::string& out,
            std::vector<size_t>* familyEnds) {
  switch (format) {
    case Format::Text:
      encodeText(gathered, out, familyEnds);
      return;
    case Format::ProtoDelimited:
      encodeDelimited(gathered, out, familyEnds);
      return;
    case Format::ProtoText:
      encodeProtoText(gathered, true, out, familyEnds);
      return;
    case Format::ProtoCompact:
      encodeProtoText(gathered, false, out, familyEnds);
      return;
  }
}

// A compressor is allocated per call and freed after it, as are the zlib streams of GzipCache:
// kept for reuse, a few hundred KiB each would stay for good once a gzip scrape had come. Freed,
// the heap reuses their blocks for the next scrape and gives them back to the system when the
// HTTP server trims it after a pause.
base::Result<void> gzip(std::string_view in, std::string& out) {
  constexpr int kDefaultLevel = 6;  // gzip's and zlib's default
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(kDefaultLevel), &libdeflate_free_compressor);
  if (!c) return base::fail("gzip: cannot allocate the compressor");
  size_t start = out.size();
  out.resize(start + libdeflate_gzip_compress_bound(c.get(), in.size()));
  size_t written = libdeflate_gzip_compress(c.get(), in.data(), in.size(), out.data() + start,
                                            out.size() - start);
  // Cannot happen with a buffer of the bound's size.
  if (written == 0) {
    out.resize(start);
    return base::fail("gzip: compression failed");
  }
  out.resize(start + written);
  return {};
}

namespace {

// Segments are told apart by a 128-bit XXH3 hash of their bytes keyed with a secret drawn at
// random once per process. A collision would serve a stale value as the current one: by chance it
// has odds of 2^-128 per segment, and part of the bytes comes from others (the server's values),
// who would have to craft a collision without knowing the secret and without ever seeing a hash.
// SHA-256 would promise that outright, but at its 1.6 GB/s here (with the CPU's SHA instructions)
// it made a gzip scrape of 10 000 gauges whose values had all changed 15 % slower than
// compressing the body whole (8.5 against 7.4 ms); with XXH3 the two cost the same.
struct Digest {
  XXH128_hash_t h{};
  bool operator==(const Digest& o) const { return XXH128_isEqual(h, o.h); }
};

Digest digest(std::string_view bytes) {
  static const auto secret = [] {
    std::array<unsigned char, 192> s;
    static_assert(s.size() >= XXH3_SECRET_SIZE_MIN);
    std::random_device random;
    for (size_t i = 0; i < s.size(); i += 4) {
      uint32_t r = random();
      std::memcpy(s.data() + i, &r, 4);
    }
    return s;
  }();
  return {XXH3_128bits_withSecret(bytes.data(), bytes.size(), secret.data(), secret.size())};
}

// A zlib stream that deflates segments one after the other, each on its own.
class SegmentDeflater {
 public:
  SegmentDeflater() {
    ok_ = deflateInit2(&z_, kLevel, Z_DEFLATED, -15 /* raw, 32 KiB window */, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~SegmentDeflater() {
    if (ok_) deflateEnd(&z_);
  }
  SegmentDeflater(const SegmentDeflater&) = delete;
  SegmentDeflater& operator=(const SegmentDeflater&) = delete;

  // Appends in deflated to out: blocks none of which is final, ending on a byte boundary (a sync
  // flush), referring to no byte before in.
  bool append(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    constexpr size_t kMaxInput = size_t{1} << 30;  // what avail_in can hold, and then some
    size_t room = deflateBound(&z_, std::min(in.size(), kMaxInput)) + 16;  // + the flush marker
    do {
      size_t take = std::min(in.size(), kMaxInput);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(take);
      in.remove_prefix(take);
      int flush = in.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      do {
        size_t used = out.size();
        out.resize(used + room);
        z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z_.avail_out = static_cast<uInt>(room);
        int rc = deflate(&z_, flush);
        out.resize(out.size() - z_.avail_out);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      } while (z_.avail_out == 0);
    } while (!in.empty());
    return true;
  }

 private:
  static constexpr int kLevel = 6;  // the default level
  z_stream z_{};
  bool ok_ = false;
};

void appendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

struct GzipCache::State {
  struct Segment {
    Digest digest;
    size_t size;          // of its bytes in the body
    uint32_t crc;         // CRC-32 of its bytes; set when zipped holds the segment
    size_t zippedOffset;  // its compressed form in zipped
    size_t zippedSize;
  };
  std::vector<Segment> segments;
  // The compressed segments one after the other; empty when the body was compressed whole.
  std::string zipped;
};

GzipCache::GzipCache() = default;
GzipCache::~GzipCache() = default;

base::Result<size_t> GzipCache::compress(std::string_view body, std::span<const size_t> familyEnds,
                                         std::string& out) {
  auto next = std::make_shared<State>();
  for (size_t begin = 0, family = 0; begin < body.size(); family += kFamiliesPerSegment) {
    size_t last = family + kFamiliesPerSegment - 1;
    size_t end =
        last < familyEnds.size() ? std::clamp(familyEnds[last], begin, body.size()) : body.size();
    State::Segment& s = next->segments.emplace_back();
    s.size = end - begin;
    s.digest = digest(body.substr(begin, s.size));
    begin = end;
  }

  std::shared_ptr<const State> prev;
  {
    std::lock_guard lock(mutex_);
    prev = latest_;
  }
  auto unchanged = [&](size_t i) {
    return prev && i < prev->segments.size() && prev->segments[i].size == next->segments[i].size &&
           prev->segments[i].digest == next->segments[i].digest;
  };
  size_t same = 0;
  for (size_t i = 0; i < next->segments.size(); ++i) same += unchanged(i);

  size_t reused = 0;
  if (2 * same < next->segments.size()) {
    // Fewer than half of the segments repeat the previous scrape's: the body is compressed whole
    // with libdeflate. zlib, segment by segment, is up to 1.8 times slower than that when every
    // segment has changed (text with long names 1.1 times, delimited protobuf 1.8; text with
    // short names 0.9), so the segments pay only from about half of them reused on. The digests
    // are kept, so that the next scrape can tell whether its segments repeat these; their
    // compressed forms come with the first scrape that goes by segments.
    if (auto ok = gzip(body, out); !ok) return base::fail(ok.error());
  } else {
    size_t start = out.size();
    out.reserve(start + 18 + (prev ? prev->zipped.size() : 0));
    // Header: magic, deflate, no flags, no time, no extra flags, unknown OS.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t first = out.size();
    uint32_t crc = crc32_z(0, nullptr, 0);
    std::optional<SegmentDeflater> deflater;
    size_t begin = 0;
    for (size_t i = 0; i < next->segments.size(); ++i) {
      State::Segment& s = next->segments[i];
      std::string_view bytes = body.substr(begin, s.size);
      begin += s.size;
      size_t at = out.size();
      if (unchanged(i) && !prev->zipped.empty()) {
        const State::Segment& p = prev->segments[i];
        out.append(prev->zipped, p.zippedOffset, p.zippedSize);
        s.crc = p.crc;
        ++reused;
      } else {
        if (!deflater) deflater.emplace();
        if (!deflater->append(bytes, out)) {
          out.resize(start);
          return base::fail("gzip: compression failed");
        }
        s.crc = static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
      }
      s.zippedOffset = at - first;
      s.zippedSize = out.size() - at;
      crc = static_cast<uint32_t>(crc32_combine(crc, s.crc, static_cast<z_off_t>(s.size)));
    }
    next->zipped.assign(out, first, out.size() - first);
    // A final empty block with fixed codes, then the trailer.
    out.append("\x03\x00", 2);
    appendLittleEndian32(out, crc);
    appendLittleEndian32(out, static_cast<uint32_t>(body.size()));
  }

  std::shared_ptr<const State> done = std::move(next);
  {
    std::lock_guard lock(mutex_);
    latest_.swap(done);
  }
  return reused;  // done and prev, older states, are freed outside the lock
}

}  // namespace prom
