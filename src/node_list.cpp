#include "src/node_list.h"

#include <filesystem>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/file.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/document.h"

namespace gantrel {
namespace {

using yaml::Kind;
using yaml::Node;

// Sets a text field from a scalar; any other kind, or a tag the scalar does not fit, is a
// problem and leaves the field empty.
void setText(std::string& field, std::string_view key, const Node& value,
             yaml::Problems& problems) {
  field.clear();
  if (value.kind != Kind::Scalar) {
    problems.add(value.line,
                 base::format("%.*s must be a scalar, not %s", static_cast<int>(key.size()),
                              key.data(), yaml::describe(value).c_str()));
    return;
  }
  auto text = yaml::scalarText(value);
  if (!text) {
    problems.add(value.line, text.error().text());
    return;
  }
  field = std::move(*text);
}

// The text of a mapping key; a key of another kind, or a tag its text does not fit, is a
// problem.
std::optional<std::string> keyText(const Node& key, yaml::Problems& problems) {
  if (key.kind != Kind::Scalar) {
    problems.add(key.line, "a mapping key must be a scalar, not " + yaml::describe(key));
    return std::nullopt;
  }
  auto text = yaml::scalarText(key);
  if (!text) {
    problems.add(key.line, text.error().text());
    return std::nullopt;
  }
  return std::move(*text);
}

// "labels": a mapping of texts to texts (a null, no labels); a label given twice has its last
// value. Anything else is a problem and gives no labels.
void setLabels(std::map<std::string, std::string>& labels, const Node& value,
               yaml::Problems& problems) {
  labels.clear();
  if (value.kind == Kind::Scalar) {
    auto v = yaml::scalarValue(value);
    if (!v) {
      problems.add(value.line, v.error().text());
    } else if (!v->isNull()) {
      problems.add(value.line, "labels must be a mapping, not " + yaml::describe(value));
    }
    return;
  }
  if (value.kind != Kind::Mapping) {
    problems.add(value.line, "labels must be a mapping, not " + yaml::describe(value));
    return;
  }
  if (auto t = yaml::checkTag(value); !t) {
    problems.add(value.line, t.error().text());
    return;
  }
  for (const auto& [key, label] : yaml::mappingPairs(value, problems)) {
    auto name = keyText(*key, problems);
    if (!name) continue;
    setText(labels[*name], "a label value", *label, problems);
  }
}

// "help": a scalar's text; a null leaves the entry without a help text.
void setHelp(std::optional<std::string>& help, const Node& value, yaml::Problems& problems) {
  help.reset();
  if (value.kind == Kind::Scalar) {
    auto v = yaml::scalarValue(value);
    if (v && v->isNull()) return;
  }
  setText(help.emplace(), "help", value, problems);
}

// The keys of entries that are not the node list's, for the warnings: the first kNamed keys with
// the first entry that has each and how many more do, and a count of the others.
class UnknownKeys {
 public:
  void add(const std::string& key, size_t entry, int line) {
    for (Key& k : named_) {
      if (k.key == key) {
        ++k.more;
        return;
      }
    }
    if (named_.size() < kNamed) {
      named_.push_back({key, entry, line, 0});
    } else {
      ++others_;
    }
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const Key& k : named_) {
      std::string more =
          k.more == 0 ? ""
                      : base::format(" and %zu more entr%s", k.more, k.more == 1 ? "y" : "ies");
      out.push_back(base::format(
          "Unknown key %s in entry %zu (line %d)%s, ignored; the keys are nodeName, metricName, "
          "extractBit, labels and help",
          base::quote(k.key).c_str(), k.entry, k.line, more.c_str()));
    }
    if (others_ > 0) out.push_back(base::format("%zu more unknown keys ignored", others_));
    return out;
  }

 private:
  static constexpr size_t kNamed = 10;
  struct Key {
    std::string key;
    size_t entry;  // from 1
    int line;
    size_t more;
  };
  std::vector<Key> named_;
  size_t others_ = 0;
};

// Entry `number` (from 1) of the list.
NodeConfig decodeEntry(const Node& entry, size_t number, yaml::Problems& problems,
                       UnknownKeys& unknown) {
  NodeConfig config;
  config.Line = entry.line;
  for (const auto& [key, value] : yaml::mappingPairs(entry, problems)) {
    auto name = keyText(*key, problems);
    if (!name) continue;
    if (*name == "nodeName") {
      setText(config.NodeName, *name, *value, problems);
    } else if (*name == "metricName") {
      setText(config.MetricName, *name, *value, problems);
    } else if (*name == "extractBit") {
      config.ExtractBit = yaml::decode(*value, problems);
    } else if (*name == "labels") {
      setLabels(config.Labels, *value, problems);
    } else if (*name == "help") {
      setHelp(config.Help, *value, problems);
    } else {
      unknown.add(*name, number, entry.line);
    }
  }
  return config;
}

// Appends one element of the top-level sequence: a mapping or a null gives an entry, anything
// else is a problem and is left out.
void decodeElement(const Node& element, std::vector<NodeConfig>& nodes, yaml::Problems& problems,
                   UnknownKeys& unknown) {
  if (element.kind == Kind::Mapping) {
    if (auto t = yaml::checkTag(element); !t) {
      problems.add(element.line, t.error().text());
      return;
    }
    nodes.push_back(decodeEntry(element, nodes.size() + 1, problems, unknown));
    return;
  }
  if (element.kind == Kind::Scalar) {
    auto v = yaml::scalarValue(element);
    if (!v) {
      problems.add(element.line, v.error().text());
      return;
    }
    if (v->isNull()) {
      nodes.emplace_back().Line = element.line;
      return;
    }
  }
  problems.add(element.line, "a node list entry must be a mapping, not " + yaml::describe(element));
}

}  // namespace

NodeListResult decodeNodeList(std::string_view bytes) {
  NodeListResult out;
  auto doc = yaml::parse(bytes);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  const Node* root = doc->root();
  if (root == nullptr) return out;
  yaml::Problems problems;
  UnknownKeys unknown;
  if (root->kind == Kind::Sequence) {
    if (auto t = yaml::checkTag(*root); !t) {
      problems.add(root->line, t.error().text());
    } else {
      out.nodes.reserve(root->children.size());
      for (const Node* element : root->children) {
        decodeElement(*element, out.nodes, problems, unknown);
      }
      out.warnings = unknown.warnings();
    }
  } else if (root->kind == Kind::Mapping) {
    problems.add(root->line, "the node list must be a sequence, not a mapping");
  } else if (auto v = yaml::scalarValue(*root); !v) {
    problems.add(root->line, v.error().text());
  } else if (!v->isNull()) {
    problems.add(root->line, "the node list must be a sequence, not " + yaml::describe(*root));
  }
  if (!problems.empty()) out.error = problems.error();
  return out;
}

NodeListResult parseConfigYAML(std::string_view bytes) {
  NodeListResult out = decodeNodeList(bytes);
  base::logf("Found %d nodes in config file.", static_cast<int>(out.nodes.size()));
  for (const std::string& line : out.warnings) base::log(line);
  return out;
}

NodeListResult readConfigBase64(std::string_view text) {
  auto bytes = base::decodeBase64(text);
  if (!bytes) base::fatal(bytes.error().text());
  return parseConfigYAML(*bytes);
}

base::Result<std::string> absolutePath(std::string_view path) {
  std::string joined;
  if (path.starts_with('/')) {
    joined = path;
  } else {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::fail("getwd: " + ec.message());
    joined = cwd.string() + "/" + std::string(path);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean;
  for (std::string_view part : parts) {
    clean += '/';
    clean += part;
  }
  return clean.empty() ? std::string("/") : clean;
}

NodeListResult readConfigFile(std::string_view path) {
  NodeListResult out;
  auto abs = absolutePath(path);
  if (!abs) {
    out.error = abs.error();
    return out;
  }
  auto bytes = base::readFile(*abs, yaml::kMaxInputBytes);
  if (!bytes) {
    out.error = bytes.error();
    return out;
  }
  out = parseConfigYAML(*bytes);
  if (out.error) out.error = out.error->wrap(*abs);
  return out;
}

}  // namespace gantrel
