// A YAML document as a tree of nodes, composed from libyaml's parser events.
//
// parse() reads the first document of a stream (UTF-8 with or without byte order mark, or
// UTF-16 LE/BE with one) and returns its node tree; any later document is not read. Anchors
// and aliases are resolved while composing: an alias becomes a second reference to the node it
// names, so the tree is a directed acyclic graph whose nodes the Document owns. Walking it visits
// an aliased node once per reference; the limits below bound that walk.
//
// Limits, each an error value rather than a crash or an unbounded allocation:
//   - kMaxInputBytes: longer input is refused before parsing.
//   - kMaxDepth: nesting of sequences and mappings, counted with alias expansion, so a recursive
//     walk of the tree needs at most this many frames.
//   - kMaxNodes and kMaxScalarBytes: the nodes and scalar bytes a full walk would visit, aliases
//     expanded. A document without aliases inside kMaxInputBytes always fits both; an alias bomb
//     stops as soon as a partial count passes a limit.
//
// A Document is immutable after parse() and safe to read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace yaml {

inline constexpr size_t kMaxInputBytes = size_t{32} << 20;
inline constexpr int kMaxDepth = 1000;
inline constexpr uint64_t kMaxNodes = 2'000'000;
inline constexpr uint64_t kMaxScalarBytes = uint64_t{64} << 20;

enum class Kind : uint8_t { Scalar, Sequence, Mapping };

// Plain scalars are resolved by their text (YAML 1.1); every other style (single or double
// quoted, literal, folded) is Quoted and always text unless tagged.
enum class Style : uint8_t { Plain, Quoted };

// The explicit tag of a node. None: no tag was written. Bare: the bare "!" tag. Other: any
// tag this library gives no meaning to (kept in Node::tagText).
enum class Tag : uint8_t { None, Bare, Str, Int, Float, Bool, Null, Seq, Map, Merge, Other };

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  Tag tag = Tag::None;
  int line = 0;         // 1-based line where the node starts
  std::string tagText;  // the tag as resolved by the parser, empty when none was written
  std::string value;    // a scalar's text, escapes processed
  // A sequence's items, or a mapping's keys and values alternating (key, value, key, ...).
  std::vector<const Node*> children;

  size_t pairCount() const { return children.size() / 2; }
  const Node& key(size_t i) const { return *children[2 * i]; }
  const Node& val(size_t i) const { return *children[2 * i + 1]; }
};

class Document {
 public:
  // The root node, or nullptr for a stream without a document (empty, or only comments).
  const Node* root() const { return root_; }

 private:
  friend class Composer;
  // One allocation owns every node, so moving a Document keeps node addresses.
  std::unique_ptr<std::deque<Node>> nodes_ = std::make_unique<std::deque<Node>>();
  const Node* root_ = nullptr;
};

// Parses the first document of bytes. Errors: "yaml: line N: <problem>" for syntax and
// encoding errors, and for undefined or self-containing aliases and exceeded limits.
base::Result<Document> parse(std::string_view bytes);

// The short form of a tag for messages: "!!int" for the core tags, else the tag text.
std::string tagName(const Node& node);

}  // namespace yaml
