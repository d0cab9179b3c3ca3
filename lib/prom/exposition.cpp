#include "lib/prom/exposition.h"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// The longest value text: "-2.2250738585072014e-308" (a sign, 17 digits, a point and an exponent
// of three digits; the plain form has at most 17 digits with "-0.000" before them).
constexpr size_t kMaxValueSize = 24;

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
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view's data may be null
  return p + s.size();
}

// One sample of a scrape as the encoders write it: its labels in the text format and as
// Metric.label fields, and its value.
struct SampleView {
  std::string_view labels;
  std::string_view proto;
  double value;
};
// One family of a scrape, with at least one sample.
struct FamilyView {
  std::string_view name;
  std::string_view help;
  std::string_view helpText;  // help as the text format's "# HELP" line writes it
  MetricType type;
  std::span<const SampleView> samples;
};

// Which samples of the gauge families forEachFamily() shows: those that have a value now, or
// all of them with the value 0 (for bounds of the size of a scrape).
enum class Samples { Present, All };

// Calls f(const FamilyView&) for each family of the scrape that has a sample, in byte order of
// their names: the gauge families, merged with the collected families. With Samples::Present each
// gauge is read once.
template <class F>
void forEachFamily(const Gathered& g, Samples which, F&& f) {
  std::vector<SampleView> samples;
  auto collected = g.collected.begin();
  auto writeCollected = [&](const CollectedFamily& c) {
    samples.clear();
    for (size_t i = 0; i < c.keys.size(); ++i) {
      samples.push_back({c.keys[i].text, c.keys[i].proto, c.family.metrics[i].value});
    }
    f(FamilyView{c.family.name, c.family.help, c.helpText, c.family.type, samples});
  };
  if (g.gauges) {
    for (const GaugeFamilyRecord& r : *g.gauges) {
      for (; collected != g.collected.end() && std::string_view(collected->family.name) < r.name;
           ++collected) {
        writeCollected(*collected);
      }
      samples.clear();
      for (uint32_t i = 0; i < r.count; ++i) {
        std::optional<double> v = which == Samples::All ? 0 : r.gauges[i].sample();
        if (!v) continue;
        LabelTexts l = r.labels ? r.labels[i] : LabelTexts{};
        samples.push_back({l.text, l.proto, *v});
      }
      if (samples.empty()) continue;
      f(FamilyView{r.name, r.text->help, r.text->helpText, MetricType::Gauge, samples});
    }
  }
  for (; collected != g.collected.end(); ++collected) writeCollected(*collected);
}

// The whole scrape is written through a pointer, into room made at once for the most it can
// take: no capacity check and no zero fill per sample, and no growing copies.
void encodeText(const Gathered& g, std::string& out) {
  constexpr std::string_view kHelp = "# HELP ", kType = "\n# TYPE ";
  constexpr std::string_view kGauge = " gauge\n", kCounter = " counter\n";
  size_t bound = 0;
  forEachFamily(g, Samples::All, [&](const FamilyView& f) {
    bound +=
        kHelp.size() + 2 * f.name.size() + 1 + f.helpText.size() + kType.size() + kCounter.size();
    for (const SampleView& s : f.samples) {
      bound += f.name.size() + s.labels.size() + 1 + kMaxValueSize + 1;
    }
  });
  size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) {
    char* p = buf + start;
    forEachFamily(g, Samples::Present, [&](const FamilyView& f) {
      p = put(p, kHelp);
      p = put(p, f.name);
      *p++ = ' ';
      p = put(p, f.helpText);
      p = put(p, kType);
      p = put(p, f.name);
      p = put(p, f.type == MetricType::Counter ? kCounter : kGauge);
      for (const SampleView& s : f.samples) {
        p = put(p, f.name);
        p = put(p, s.labels);
        *p++ = ' ';
        p = writeValue(p, s.value);
        *p++ = '\n';
      }
    });
    return static_cast<size_t>(p - buf);
  });
}

// The size of a family's MetricFamily message, without its length.
size_t messageSize(const FamilyView& f) {
  size_t size = 1 + wire::varintSize(f.name.size()) + f.name.size() + 1 +
                wire::varintSize(f.help.size()) + f.help.size() + 2;
  for (const SampleView& s : f.samples) {
    size_t m = s.proto.size() + 2 + kValueMessageSize;
    size += 1 + wire::varintSize(m) + m;
  }
  return size;
}

void encodeDelimited(const Gathered& g, std::string& out) {
  size_t bound = 0;
  forEachFamily(g, Samples::All, [&](const FamilyView& f) {
    size_t size = messageSize(f);
    bound += wire::varintSize(size) + size;
  });
  size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buf, size_t) {
    char* p = buf + start;
    forEachFamily(g, Samples::Present, [&](const FamilyView& f) {
      p = wire::putVarint(p, messageSize(f));
      p = wire::putBytesField(p, kFamilyName, f.name);
      p = wire::putBytesField(p, kFamilyHelp, f.help);
      p = wire::putVarint(p, kFamilyType << 3);
      p = wire::putVarint(p, f.type == MetricType::Counter ? 0 : 1);
      uint32_t valueField = f.type == MetricType::Counter ? kMetricCounter : kMetricGauge;
      for (const SampleView& s : f.samples) {
        p = wire::putVarint(p, (kFamilyMetric << 3) | 2);
        p = wire::putVarint(p, s.proto.size() + 2 + kValueMessageSize);
        p = put(p, s.proto);
        p = wire::putVarint(p, (valueField << 3) | 2);
        p = wire::putVarint(p, kValueMessageSize);
        p = wire::putDoubleField(p, kValue, s.value);
      }
    });
    return static_cast<size_t>(p - buf);
  });
}

// The next length-delimited field of Metric.label fields or of a LabelPair, as the registry
// writes them: a one-byte tag, a varint length, the bytes.
std::string_view nextField(std::string_view& in) {
  in.remove_prefix(std::min<size_t>(1, in.size()));
  uint64_t size = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    size |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  std::string_view field = in.substr(0, size);
  in.remove_prefix(field.size());
  return field;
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
  forEachFamily(g, Samples::Present, [&](const FamilyView& f) {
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
    for (const SampleView& s : f.samples) {
      open("metric");
      for (std::string_view labels = s.proto; !labels.empty();) {
        std::string_view pair = nextField(labels);
        open("label");
        field("name");
        out += colon;
        appendProtoString(out, nextField(pair));
        end();
        field("value");
        out += colon;
        appendProtoString(out, nextField(pair));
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
  });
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
  // Room for the bound, not filled first: of a big body's pages only those written are touched.
  size_t start = out.size();
  size_t written = 0;
  out.resize_and_overwrite(
      start + libdeflate_gzip_compress_bound(c.get(), in.size()), [&](char* p, size_t size) {
        written = libdeflate_gzip_compress(c.get(), in.data(), in.size(), p + start, size - start);
        return start + written;
      });
  // Cannot happen with a buffer of the bound's size.
  if (written == 0) return base::fail("gzip: compression failed");
  return {};
}

}  // namespace prom
