// The node list: which OPC UA nodes to watch, the metric name of each and, optionally, the one
// bit of its value to publish, the labels of its sample and the help text of its metric. Read
// once at start-up from a YAML (or JSON) document, from a file (-config) or base64 text
// (-config-b64).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/yaml/value.h"

namespace gantrel {

// A decoded value kept out of line, null taking no room: the entries live as long as the
// process (in the HandlerMap) and almost all of them have no "extractBit".
class StoredValue {
 public:
  StoredValue() = default;
  StoredValue(yaml::Value v)  // NOLINT: implicit on purpose, like the value it stores
      : value_(v.isNull() ? nullptr : std::make_unique<const yaml::Value>(std::move(v))) {}
  StoredValue(const StoredValue& o) : StoredValue(o.value()) {}
  StoredValue(StoredValue&&) = default;
  StoredValue& operator=(StoredValue o) {
    value_ = std::move(o.value_);
    return *this;
  }
  operator yaml::Value() const { return value(); }  // NOLINT: implicit on purpose

  yaml::Value value() const { return value_ ? *value_ : yaml::Value(); }
  yaml::Value::Kind kind() const { return value_ ? value_->kind() : yaml::Value::Kind::Null; }
  int64_t asInt() const { return value_ ? value_->asInt() : 0; }
  std::string toString() const { return value().toString(); }

 private:
  std::unique_ptr<const yaml::Value> value_;  // null for a null value
};

// One entry of the node list (keys "nodeName", "metricName", "extractBit", "labels", "help").
struct NodeConfig {
  std::string NodeName;
  std::string MetricName;
  // Whatever the document holds for "extractBit", decoded: null when the key is absent or null;
  // a bit number is a yaml::Value::Kind::Int. Every other kind is kept for the caller to refuse.
  StoredValue ExtractBit;
  // "labels": label name → value, as written (the caller checks the names). Empty when the key
  // is absent, null or an empty mapping.
  std::map<std::string, std::string> Labels{};
  // "help": the help text of the entry's metric; none when the key is absent or null.
  std::optional<std::string> Help{};
  // The line of the document where the entry starts, from 1; 0 for an entry made otherwise.
  int Line = 0;
};

// A decode gives the entries it could read even when it also reports an error.
struct NodeListResult {
  std::vector<NodeConfig> nodes;
  std::optional<base::Error> error;
  // Lines to log about what the decode ignored: keys an entry has that are not the node list's.
  std::vector<std::string> warnings;
};

// Reads the node list from a file. The path is made absolute and cleaned lexically; every error
// names that absolute path: opening or reading the file ("open <path>: <reason>"), and a decode
// error ("<path>: yaml: line 3: ...").
NodeListResult readConfigFile(std::string_view path);

// Reads the node list from padded standard base64 (line breaks skipped). Text that does not
// decode ends the process with a fatal log of the decoder's message.
NodeListResult readConfigBase64(std::string_view text);

// Decodes a node list document and logs "Found %d nodes in config file." with the number of
// entries decoded, whether or not the decode failed, then the warnings.
NodeListResult parseConfigYAML(std::string_view bytes);

// parseConfigYAML() without the log lines. An entry's keys other than its five are ignored, each
// key named in a warning: with the first entry that has it and how many more do, for the first
// ten keys, and a count of the rest.
NodeListResult decodeNodeList(std::string_view bytes);

// The absolute, lexically cleaned form of path: joined to the working directory when relative,
// "." and ".." resolved, repeated and trailing separators dropped.
base::Result<std::string> absolutePath(std::string_view path);

}  // namespace gantrel
