// Content negotiation for the metrics endpoint.
#include <charconv>
#include <string_view>

#include "lib/prom/exposition.h"

namespace prom {

namespace {

// Only space and tab count as blanks, the optional whitespace of HTTP header lists.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits s at the first sep: returns what is before it and leaves the rest in s (empty when
// there is no sep).
std::string_view next(std::string_view& s, char sep) {
  size_t i = s.find(sep);
  std::string_view head = s.substr(0, i);
  // When sep is absent, i is npos: head is all of s and s becomes empty, which ends the callers'
  // loops.
  s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
  return head;
}

// A weight that does not read as a number counts as 0, below every valid part.
double parseQ(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  double q = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole text must be read, so "0.5x" gives 0. The q != q test catches NaN, the only value
  // unequal to itself. "+0.5" reads as 0.5 because from_chars takes no leading '+'.
  if (ec != std::errc() || p != v.data() + v.size() || q != q) return 0;
  return q;
}

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";

}  // namespace

Format negotiateFormat(std::string_view accept) {
  bool found = false;
  Format best = Format::Text;
  double bestQ = 0;
  while (!accept.empty()) {
    std::string_view part = next(accept, ',');
    std::string_view mediaType = trim(next(part, ';'));
    size_t slash = mediaType.find('/');
    // A media type needs exactly one slash, so "text" or "a/b/c" is skipped.
    if (slash == std::string_view::npos || mediaType.find('/', slash + 1) != std::string_view::npos)
      continue;
    // A part without a q parameter weighs 1.
    double q = 1;
    std::string_view proto, encoding, version;
    bool hasProto = false, hasEncoding = false;
    while (!part.empty()) {
      std::string_view param = next(part, ';');
      size_t eq = param.find('=');
      // A parameter without '=' is ignored. Names and values are compared case-sensitively, and
      // quotes around values are kept.
      if (eq == std::string_view::npos) continue;
      std::string_view name = trim(param.substr(0, eq));
      std::string_view value = trim(param.substr(eq + 1));
      if (name == "q") {
        q = parseQ(value);
      } else if (name == "proto") {
        proto = value;
        hasProto = true;
      } else if (name == "encoding") {
        encoding = value;
        hasEncoding = true;
      } else if (name == "version") {
        version = value;
      }
    }
    Format f;
    if (mediaType == kProtoType && hasProto && proto == "io.prometheus.client.MetricFamily" &&
        hasEncoding && encoding == "delimited") {
      f = Format::ProtoDelimited;
    } else if (mediaType == kProtoType && hasProto &&
               proto == "io.prometheus.client.MetricFamily" && hasEncoding && encoding == "text") {
      f = Format::ProtoText;
    } else if (mediaType == kProtoType && hasProto &&
               proto == "io.prometheus.client.MetricFamily" && hasEncoding &&
               encoding == "compact-text") {
      f = Format::ProtoCompact;
    } else if (mediaType == "text/plain" && (version.empty() || version == "0.0.4")) {
      f = Format::Text;
    } else {
      continue;
    }
    // The first recognised part is taken whatever its weight. A later part replaces it only with a
    // strictly higher weight, so ties go to the earlier part.
    if (!found || q > bestQ) {
      found = true;
      best = f;
      bestQ = q;
    }
  }
  return best;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    std::string_view part = trim(next(acceptEncoding, ','));
    // "gzip" alone or followed by parameters counts. "x-gzip" or "gzip2" do not, and no parameter,
    // a weight included, is read.
    if (part == "gzip" || part.starts_with("gzip;")) return true;
  }
  return false;
}

std::string_view contentType(Format format) {
  switch (format) {
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::Text:
      break;
  }
  // Format::Text and any value outside the three protobuf cases get the text exposition type.
  return "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace prom
