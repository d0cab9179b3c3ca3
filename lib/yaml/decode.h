// Turning document nodes into values: explicit tags, resolution of plain scalars, merge keys.
//
// Decoding does not stop at the first bad node: each function that can meet several problems
// adds them to a Problems list, with the line of the node concerned, and goes on with the rest.
// The walks recurse as deep as the document nests, which parse() bounds (kMaxDepth).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/yaml/document.h"
#include "lib/yaml/value.h"

namespace yaml {

struct Problem {
  int line;
  std::string message;
};

class Problems {
 public:
  void add(int line, std::string message) { list_.push_back({line, std::move(message)}); }
  bool empty() const { return list_.empty(); }
  const std::vector<Problem>& list() const { return list_; }
  // One error listing every problem on a line of its own:
  // "yaml: decode errors:\n  line 3: <message>\n  line 9: <message>".
  base::Error error() const;

 private:
  std::vector<Problem> list_;
};

// Whether a collection's explicit tag fits it: none, "!", a tag this library does not know, or
// !!seq on a sequence and !!map on a mapping. Error: "cannot decode a sequence as !!str".
base::Result<void> checkTag(const Node& node);

// A scalar's value. Untagged: a plain scalar is resolved by resolvePlain(), any other style is
// text. Tagged: !!str gives the text; !!int, !!float, !!bool and !!null resolve the text and
// require the matching kind (an integer is also a valid !!float); "!" and other tags give the
// text. Error: "cannot decode `3.5` as !!int".
// REQUIRES: node.kind == Kind::Scalar.
base::Result<Value> scalarValue(const Node& node);

// A scalar's text as written (escapes processed), or "" when it is a null; tags are checked as
// by scalarValue(). REQUIRES: node.kind == Kind::Scalar.
base::Result<std::string> scalarText(const Node& node);

using Pair = std::pair<const Node*, const Node*>;

// A mapping's key/value pairs in the order they apply, later pairs overriding earlier ones: a
// merge key ("<<", plain or tagged !!merge) is replaced by the pairs of its mapping, so it
// overrides what comes before it and yields to what follows; for a sequence of mappings the
// later mappings come first, so that earlier ones win. A merge value of another kind is a
// problem and is skipped. REQUIRES: node.kind == Kind::Mapping.
std::vector<Pair> mappingPairs(const Node& node, Problems& problems);

// Decodes any node. Scalars as scalarValue(), sequences as lists, mappings as maps of decoded
// keys and values (mappingPairs order). A part that fails adds a problem and decodes as null.
Value decode(const Node& node, Problems& problems);

// A short description of a node for messages: "a mapping", "a sequence", or the scalar's text
// quoted (long texts cut).
std::string describe(const Node& node);

}  // namespace yaml
