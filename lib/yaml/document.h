// A YAML document as a tree of nodes, composed from libyaml's parser events.
//
// parse() reads the first document of a stream (UTF-8 with or without byte order mark, or
// UTF-16 LE/BE with one) and returns its node tree; any later document is not read. Anchors
// and aliases are resolved while composing: an alias becomes a second reference to the node it
// names, so the tree is a directed acyclic graph whose nodes the Document owns. Walking it visits
// an aliased node once per reference; the limits below bound that walk.
//
// Limits, each an error value (naming the limit and its value) rather than a crash or an
// unbounded allocation. They are sized for node lists of a million entries and more: such a list
// takes some 60 bytes of YAML and 5 nodes an entry without optional keys.
//   - kMaxInputBytes: longer input is refused before parsing.
//   - kMaxDepth: nesting of sequences and mappings, counted with alias expansion, so a recursive
//     walk of the tree needs at most this many frames.
//   - kMaxNodes: the nodes a full walk visits, aliases expanded: a million entries of up to nine
//     keys, two million of the usual two or three.
//   - walkLimit(): the nodes, and the scalar bytes, a full walk may visit for an input of so many
//     bytes. A document without aliases never reaches it (libyaml makes at most one node of an
//     input byte, as `{a,a}` does, and at most 1.5 bytes of scalar text, as UTF-16 and the escape
//     "\L" do), so it bounds what aliases add: an alias bomb stops as soon as a partial count
//     passes it, having cost no more than a plain document of a few times its size.
//
// A Document is immutable after parse() and safe to read from several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace yaml {

inline constexpr size_t kMaxInputBytes = size_t{256} << 20;
inline constexpr int kMaxDepth = 1000;
inline constexpr uint64_t kMaxNodes = 20'000'000;

// What a walk may visit for an input of inputBytes bytes: this many nodes, and this many bytes of
// scalar text. Small documents keep room for anchors shared by many entries.
constexpr uint64_t walkLimit(size_t inputBytes) { return (uint64_t{1} << 20) + 2 * inputBytes; }

enum class Kind : uint8_t { Scalar, Sequence, Mapping };

// Plain scalars are resolved by their text (YAML 1.1); every other style (single or double
// quoted, literal, folded) is Quoted and always text unless tagged.
enum class Style : uint8_t { Plain, Quoted };

// The explicit tag of a node. None: no tag was written. Bare: the bare "!" tag. Other: any
// tag this library gives no meaning to (kept in Node::tagText).
enum class Tag : uint8_t { None, Bare, Str, Int, Float, Bool, Null, Seq, Map, Merge, Other };

// Its texts and children are stored in the Document.
struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  Tag tag = Tag::None;
  int line = 0;  // 1-based line where the node starts
  // The tag as resolved by the parser, "" when none was written (a pointer, not a view: the
  // nodes of a long list are many, their tags few).
  const char* tagText = "";
  std::string_view value;  // a scalar's text, escapes processed
  // A sequence's items, or a mapping's keys and values alternating (key, value, key, ...).
  std::span<const Node* const> children;

  size_t pairCount() const { return children.size() / 2; }
  const Node& key(size_t i) const { return *children[2 * i]; }
  const Node& val(size_t i) const { return *children[2 * i + 1]; }
};

// Copies of runs of T (trivially copyable) in blocks that never move, so that the pool can be
// moved and what it holds stays where it is.
template <class T>
class Pool {
 public:
  std::span<T> add(std::span<const T> items) {
    if (items.empty()) return {};
    T* at;
    if (items.size() > kBlock / 4) {
      // A block of its own, placed before the one being filled.
      auto block = std::make_unique_for_overwrite<T[]>(items.size());
      at = block.get();
      blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(block));
    } else {
      if (items.size() > kBlock - used_) {
        blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
        used_ = 0;
      }
      at = blocks_.back().get() + used_;
      used_ += items.size();
    }
    std::copy(items.begin(), items.end(), at);
    return {at, items.size()};
  }

 private:
  static constexpr size_t kBlock = (size_t{256} << 10) / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t used_ = kBlock;  // of the last block
};

class Document {
 public:
  // The root node, or nullptr for a stream without a document (empty, or only comments).
  const Node* root() const { return root_; }

 private:
  friend class Composer;
  Pool<Node> nodes_;
  Pool<char> text_;
  Pool<const Node*> children_;
  const Node* root_ = nullptr;
};

// Parses the first document of bytes. Errors: "yaml: line N: <problem>" for syntax and
// encoding errors, and for undefined or self-containing aliases and exceeded limits.
base::Result<Document> parse(std::string_view bytes);

// The short form of a tag for messages: "!!int" for the core tags, else the tag text.
std::string tagName(const Node& node);

}  // namespace yaml
