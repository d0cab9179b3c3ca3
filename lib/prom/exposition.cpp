#include "lib/prom/exposition.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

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

void encodeText(const Gathered& g, std::string& out) {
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
    }
    return static_cast<size_t>(p - buf);
  });
}

size_t labelsSize(const Sample& s) { return s.key ? s.key->proto.size() : 0; }

void encodeDelimited(const Gathered& g, std::string& out) {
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
void encodeProtoText(const Gathered& g, bool multiLine, std::string& out) {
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
  }
}

}  // namespace

void appendValue(std::string& out, double v) {
  char buf[kMaxValueSize];
  out.append(buf, static_cast<size_t>(writeValue(buf, v) - buf));
}

void encode(const Gathered& gathered, Format format, std::string& out) {
  switch (format) {
    case Format::Text:
      encodeText(gathered, out);
      return;
    case Format::ProtoDelimited:
      encodeDelimited(gathered, out);
      return;
    case Format::ProtoText:
      encodeProtoText(gathered, true, out);
      return;
    case Format::ProtoCompact:
      encodeProtoText(gathered, false, out);
      return;
  }
}

// A compressor is allocated per call and freed after it: kept for reuse, a few hundred KiB would
// stay for good once a gzip scrape had come.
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

}  // namespace prom
