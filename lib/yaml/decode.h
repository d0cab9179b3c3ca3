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

// Keeps the first kMaxListed problems and counts the rest, so that a large document full of
// faults gives a readable error of bounded size.
class Problems {
 public:
  static constexpr size_t kMaxListed = 100;

  void add(int line, std::string message) {
    if (list_.size() < kMaxListed) {
      list_.push_back({line, std::move(message)});
    } else {
      ++unlisted_;
    }
  }
  bool empty() const { return list_.empty(); }
  const std::vector<Problem>& list() const { return list_; }
  // One error listing each problem on a line of its own, and a count of any beyond the first
  // kMaxListed: "yaml: decode errors:\n  line 3: <message>\n  line 9: <message>" and, when
  // needed, "\n  and 12 more errors".
  base::Error error() const;

 private:
  std::vector<Problem> list_;
  size_t unlisted_ = 0;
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
