/*
 * Renders a walk's result as gantrel's YAML node list: a comment heading, then each node in path
 * order, either as a comment giving the reason it is left out or as a nodeName/metricName entry,
 * with labels for variables that form a family. Writer indexes the children and sorts them into
 * path order in its constructor. Its text() then fills order_ and published_, names the entries,
 * and writes the heading and body from those fields. Comment text goes through commentText, and
 * scalars through yamlScalar or yamlQuoted, so that characters YAML would not take as they are
 * become "?" or escapes.
 */
#include "browse/node_list.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "browse/names.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/status.h"

namespace browse {
namespace {

using opcua::NodeClass;

// Characters YAML takes as they are inside a scalar or a comment: printable, and no line break
// (U+0085, U+2028, U+2029) or byte order mark.
bool asIs(char32_t c) {
  // Printable ASCII, everything from U+00A0 up except surrogates, U+2028, U+2029, U+FEFF, U+FFFE
  // and U+FFFF, and every code point above the Basic Multilingual Plane.
  return (c >= 0x20 && c <= 0x7E) ||
         (c >= 0xA0 && c <= 0xFFFD && c != 0x2028 && c != 0x2029 && c != 0xFEFF &&
          (c < 0xD800 || c > 0xDFFF)) ||
         c >= 0x10000;
}

// A comment's text: what YAML would not take as it is becomes "?".
std::string commentText(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c;
    // decodeRune gives 0 for an invalid sequence; that byte alone becomes "?" and the scan moves
    // on by one.
    size_t len = base::decodeRune(text.substr(pos), c);
    if (len != 0 && asIs(c)) {
      out.append(text.substr(pos, len));
    } else {
      out += '?';
    }
    pos += std::max<size_t>(len, 1);
  }
  return out;
}

// Plain only for text starting with a letter or "_" and made of a small set of characters, so that
// numbers and YAML indicators get quoted, and never for the listed words, which YAML reads as
// booleans or null.
bool plainSafe(std::string_view text) {
  static const std::set<std::string_view> kWords = {
      "y",    "Y",     "yes",   "Yes",   "YES",  "n",    "N",   "no",   "No",
      "NO",   "on",    "On",    "ON",    "off",  "Off",  "OFF", "true", "True",
      "TRUE", "false", "False", "FALSE", "null", "Null", "NULL"};
  if (text.empty() || kWords.count(text) != 0) return false;
  char first = text[0];
  if (!(first == '_' || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '=' || c == ';' || c == '/' || c == '-';
  });
}

// Why a variable is left out of the list, or "" when gantrel can publish it.
std::string leftOut(const WalkResult& walk, const Node& n, std::string_view idText) {
  if (n.attributeStatus != 0) {
    return "its attributes cannot be read (" + opcua::statusText(n.attributeStatus) + ")";
  }
  // Bit 0 of the user access level is the current-read bit in OPC UA.
  if ((n.userAccessLevel & 0x01) == 0) return "not readable";
  // A value rank of -1 is a scalar.
  if (n.valueRank != -1) return "not a scalar";
  if (!numericBase(walk.types[n.dataType].base)) return "not a number";
  if (!base::validUtf8(idText)) return "its node id is not valid UTF-8";
  auto back = opcua::parseNodeId(idText);
  // The list names a node by this text, so the text must parse back to the very same NodeId.
  if (!back || !(*back == n.id)) return "no node id text names it for gantrel";
  return "";
}

std::string typeText(const WalkResult& walk, const Node& n) {
  // "?" for an unknown data type. Ranks -2, -3 and 0 are spelled out in words, while ranks 1 to 8
  // become "[]" prefixes: rank 2 of Double gives "[][]Double".
  if (n.dataType == kNone) return "?";
  const TypeInfo& t = walk.types[n.dataType];
  std::string name = t.name.empty() ? opcua::nodeIdText(t.id) : t.name;
  switch (n.valueRank) {
    case -1:
      return name;
    case -2:
      return name + ", any rank";
    case -3:
      return name + ", scalar or array";
    case 0:
      return name + ", array";
    default:
      if (n.valueRank > 0 && n.valueRank <= 8) {
        for (int32_t i = 0; i < n.valueRank; ++i) name.insert(0, "[]");
        return name;
      }
      return name + ", rank " + std::to_string(n.valueRank);
  }
}

// labelNames holds one label per level above the variables; name is the index of the family's
// metric name among the wanted names.
struct Family {
  std::vector<std::string> labelNames;
  size_t name = 0;  // position of its wanted metric name
};

class Writer {
 public:
  // children_ is indexed by node, and top_ holds the nodes without a parent.
  Writer(const WalkResult& walk, const ListOptions& options) : walk_(walk), options_(options) {
    children_.resize(walk.nodes.size());
    for (uint32_t i = 0; i < walk.nodes.size(); ++i) {
      uint32_t p = walk.nodes[i].parent;
      (p == kNone ? top_ : children_[p]).push_back(i);
    }
    // Path order: the children of a node by browse name, then node id.
    auto before = [&](uint32_t a, uint32_t b) {
      const Node& x = walk.nodes[a];
      const Node& y = walk.nodes[b];
      if (x.browseName.name.value != y.browseName.name.value) {
        return x.browseName.name.value < y.browseName.name.value;
      }
      if (x.browseName.namespaceIndex != y.browseName.namespaceIndex) {
        return x.browseName.namespaceIndex < y.browseName.namespaceIndex;
      }
      // The node id text breaks the last ties, so the order is the same from one run to the next.
      return opcua::nodeIdText(x.id) < opcua::nodeIdText(y.id);
    };
    std::sort(top_.begin(), top_.end(), before);
    for (std::vector<uint32_t>& c : children_) std::sort(c.begin(), c.end(), before);
  }

  size_t listed() const { return published_.size(); }

  // Expects order_ and published_ to be empty, so it is called once per Writer.
  std::string text() {
    // Path order: depth first.
    std::vector<uint32_t> stack(top_.rbegin(), top_.rend());
    while (!stack.empty()) {
      uint32_t i = stack.back();
      stack.pop_back();
      order_.push_back(i);
      stack.insert(stack.end(), children_[i].rbegin(), children_[i].rend());
    }
    for (uint32_t i : order_) {
      const Node& n = walk_.nodes[i];
      if (n.nodeClass != NodeClass::Variable) continue;
      std::string id = opcua::nodeIdText(n.id);
      // published_ stays in path order, and names are handed out in that order.
      if (leftOut(walk_, n, id).empty()) published_.push_back(i);
    }
    nameEntries();
    return heading() + body();
  }

 private:
  // The node indexes from the top of the walk down to i, i included.
  std::vector<uint32_t> chain(uint32_t i) const {
    std::vector<uint32_t> out;
    for (; i != kNone; i = walk_.nodes[i].parent) out.push_back(i);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Metric names (and families of labels) of the published variables, in path order.
  void nameEntries() {
    std::vector<std::optional<size_t>> familyOf(published_.size());
    // Without -labels, familyOf stays empty and every variable gets its own path name.
    if (options_.labels) formFamilies(familyOf);
    std::vector<std::string> wanted;
    std::vector<size_t> nameOf(published_.size());
    std::vector<bool> named(families_.size(), false);
    for (size_t e = 0; e < published_.size(); ++e) {
      if (familyOf[e]) {
        Family& f = families_[*familyOf[e]];
        // A family takes one name, from its leaf's browse name alone, at its first member; the
        // other members share that same wanted slot.
        if (!named[*familyOf[e]]) {
          named[*familyOf[e]] = true;
          f.name = wanted.size();
          std::string_view leaf = walk_.nodes[published_[e]].browseName.name.value;
          wanted.push_back(metricName(std::span(&leaf, 1)));
        }
        nameOf[e] = f.name;
        continue;
      }
      std::vector<std::string_view> names;
      for (uint32_t p : chain(published_[e])) names.push_back(walk_.nodes[p].browseName.name.value);
      nameOf[e] = wanted.size();
      wanted.push_back(metricName(names));
    }
    // uniqueNames keeps the order of the names, so the indexes in nameOf still hold.
    std::vector<std::string> unique = uniqueNames(std::move(wanted));
    for (size_t e = 0; e < published_.size(); ++e) {
      metric_[published_[e]] = unique[nameOf[e]];
      if (familyOf[e]) familyOfNode_[published_[e]] = *familyOf[e];
    }
  }

  // Variables of one browse name at one depth form a family when there are several and the
  // browse names above them tell them all apart.
  void formFamilies(std::vector<std::optional<size_t>>& familyOf) {
    // The keys are views into walk_'s nodes, which outlive this map.
    std::map<std::pair<std::string_view, uint32_t>, std::vector<size_t>> groups;
    for (size_t e = 0; e < published_.size(); ++e) {
      const Node& n = walk_.nodes[published_[e]];
      groups[{n.browseName.name.value, n.depth}].push_back(e);
    }
    for (const auto& [key, members] : groups) {
      if (members.size() < 2) continue;
      std::set<std::vector<std::string_view>> values;
      bool fits = true;
      for (size_t e : members) {
        std::vector<uint32_t> path = chain(published_[e]);
        // Drops the leaf, so each member is told apart by the browse names of its ancestors.
        path.pop_back();
        std::vector<std::string_view> v;
        for (uint32_t p : path) {
          v.push_back(walk_.nodes[p].browseName.name.value);
          fits = fits && base::validUtf8(v.back());
        }
        // Two members with the same ancestor names cannot get different label values, so the group
        // is named one by one instead.
        fits = fits && values.insert(std::move(v)).second;
      }
      if (!fits) continue;
      Family f;
      // key.second - 1 labels, each read from chain()[level] here and in body.
      uint32_t levels = key.second - 1;
      for (uint32_t level = 0; level < levels; ++level) {
        f.labelNames.push_back(labelName(members, level, f.labelNames));
      }
      for (size_t e : members) familyOf[e] = families_.size();
      families_.push_back(std::move(f));
    }
  }

  // The label of a level: after the type definition the level's nodes share, where it has a
  // name of its own; else "level<n>".
  std::string labelName(const std::vector<size_t>& members, uint32_t level,
                        const std::vector<std::string>& taken) const {
    // The type stays set only when every member's node at this level has the same type definition;
    // a missing or differing one leads to the "level<n>" fallback.
    std::optional<uint32_t> type;
    for (size_t e : members) {
      uint32_t t = walk_.nodes[chain(published_[e])[level]].typeDefinition;
      if (t == kNone || (type && *type != t)) {
        type = kNone;
        break;
      }
      type = t;
    }
    // Types in namespace 0 are skipped, so only server-defined types give label names.
    if (type && *type != kNone && walk_.types[*type].id.namespaceIndex != 0) {
      std::string name = typeLabelName(walk_.types[*type].name);
      // A name already taken by an earlier level falls back to "level<n>".
      if (!name.empty() && std::find(taken.begin(), taken.end(), name) == taken.end()) {
        return name;
      }
    }
    // level counts from 0, so the first level is "level1".
    return "level" + std::to_string(level + 1);
  }

  std::string heading() const {
    size_t variables = 0;
    // Counts every Variable node, so that "left out" is the total minus the listed ones.
    for (const Node& n : walk_.nodes) variables += n.nodeClass == NodeClass::Variable;
    std::string out = "# gantrel node list of " + commentText(options_.endpoint) + " below " +
                      commentText(options_.root) + " (depth " + std::to_string(options_.depth) +
                      "), made by gantrel-browse.\n";
    out += base::format("# %zu variables listed, %zu left out (in comments).\n", published_.size(),
                        variables - published_.size());
    if (!walk_.stopped.empty()) {
      out += "# Incomplete: the walk " + walk_.stopped + ".\n";
    }
    if (walk_.unfollowed != 0) {
      out += base::format(
          "# %zu references to nodes of other servers or named by namespace URI were not "
          "followed.\n",
          walk_.unfollowed);
    }
    return out;
  }

  // The display names from the top of the walk to i, joined by "/", made fit for a comment.
  std::string displayPath(uint32_t i) const {
    std::string out;
    for (uint32_t p : chain(i)) {
      if (!out.empty()) out += '/';
      out += walk_.nodes[p].displayName;
    }
    return commentText(out);
  }

  std::string body() const {
    std::string out;
    for (uint32_t i : order_) {
      const Node& n = walk_.nodes[i];
      // A browse failure is reported for a node of any class, before the variable check.
      if (n.browseStatus != 0) {
        out +=
            "# " + displayPath(i) + ": not browsed (" + opcua::statusText(n.browseStatus) + ")\n";
      }
      if (n.nodeClass != NodeClass::Variable) continue;
      std::string id = opcua::nodeIdText(n.id);
      auto metric = metric_.find(i);
      // A variable without a metric name is left out; leftOut is asked again for the reason.
      if (metric == metric_.end()) {
        out += "# " + displayPath(i) + " (" + commentText(typeText(walk_, n)) +
               "): " + leftOut(walk_, n, id) + ", " + commentText(id) + "\n";
        continue;
      }
      out += "# " + displayPath(i) + " (" + commentText(typeText(walk_, n)) + ")\n";
      out += "- nodeName: " + yamlScalar(id) + "\n";
      out += "  metricName: " + yamlScalar(metric->second) + "\n";
      auto family = familyOfNode_.find(i);
      if (family == familyOfNode_.end()) continue;
      const Family& f = families_[family->second];
      std::vector<uint32_t> path = chain(i);
      out += "  labels: {";
      for (size_t level = 0; level < f.labelNames.size(); ++level) {
        if (level > 0) out += ", ";
        // Label values are always quoted, so that values such as "yes" or "1" stay strings.
        out += yamlScalar(f.labelNames[level]) + ": " +
               yamlQuoted(walk_.nodes[path[level]].browseName.name.value);
      }
      out += "}\n";
    }
    return out;
  }

  // Held by reference: the WalkResult and ListOptions must outlive the Writer.
  const WalkResult& walk_;
  const ListOptions& options_;
  std::vector<std::vector<uint32_t>> children_;
  std::vector<uint32_t> top_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> published_;  // in path order
  // Maps a published node's index to its unique metric name; familyOfNode_ maps it to its family.
  std::map<uint32_t, std::string> metric_;
  std::vector<Family> families_;
  std::map<uint32_t, size_t> familyOfNode_;
};

}  // namespace

std::string yamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c;
    size_t len = base::decodeRune(text.substr(pos), c);
    bool valid = len != 0;
    if (!valid) {
      c = static_cast<unsigned char>(text[pos]);
      len = 1;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (valid && asIs(c)) {
      out.append(text.substr(pos, len));
    } else if (c <= 0xFF) {
      out += base::format("\\x%02X", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      out += base::format("\\u%04X", static_cast<unsigned>(c));
    } else {
      out += base::format("\\U%08X", static_cast<unsigned>(c));
    }
    pos += len;
  }
  return out + "\"";
}

std::string yamlScalar(std::string_view text) {
  return plainSafe(text) ? std::string(text) : yamlQuoted(text);
}

// A Writer is built and used for one call, and listed is read only after text() has filled
// published_.
NodeList nodeList(const WalkResult& walk, const ListOptions& options) {
  Writer w(walk, options);
  NodeList out;
  out.text = w.text();
  out.listed = w.listed();
  return out;
}

}  // namespace browse
