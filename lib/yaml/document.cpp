/*
 * Composes a Document from libyaml's event stream in one pass. Composer::run() pulls events from
 * Parser, which frees each event when it moves on, so everything kept is first copied into the
 * Document's pools. Open collections sit on a stack of Frames, and their children collect in one
 * shared vector until the end event stores them whole. add() then hands each finished node to its
 * parent or makes it the root. Anchors map to the Stats of their node, so an alias adds a second
 * reference along with its full expanded counts, which add() checks against the depth, node and
 * walk limits.
 */
#include "lib/yaml/document.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "lib/base/log.h"

namespace yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Unknown core tags such as !!binary become Other, like any non-core tag; an empty text means no
// tag was written.
Tag tagOf(std::string_view text) {
  if (text.empty()) return Tag::None;
  if (text == "!") return Tag::Bare;
  if (!text.starts_with(kCorePrefix)) return Tag::Other;
  std::string_view name = text.substr(kCorePrefix.size());
  if (name == "str") return Tag::Str;
  if (name == "int") return Tag::Int;
  if (name == "float") return Tag::Float;
  if (name == "bool") return Tag::Bool;
  if (name == "null") return Tag::Null;
  if (name == "seq") return Tag::Seq;
  if (name == "map") return Tag::Map;
  if (name == "merge") return Tag::Merge;
  return Tag::Other;
}

// The 1-based line of a byte offset into the raw input, for reader errors, which carry only an
// offset. UTF-16 input (known by its byte order mark) counts line feeds in code units.
int lineAtOffset(std::string_view bytes, size_t offset) {
  offset = std::min(offset, bytes.size());
  int line = 1;
  bool le = bytes.starts_with("\xFF\xFE");
  bool be = bytes.starts_with("\xFE\xFF");
  if (le || be) {
    // Steps over whole code units after the mark and counts those that start before offset; a line
    // feed is the unit 0x000A in either byte order.
    for (size_t i = 2; i + 1 < offset + 1 && i + 1 < bytes.size(); i += 2) {
      unsigned char lo = le ? bytes[i] : bytes[i + 1];
      unsigned char hi = le ? bytes[i + 1] : bytes[i];
      if (lo == '\n' && hi == 0) ++line;
    }
    return line;
  }
  return line + static_cast<int>(std::count(bytes.begin(), bytes.begin() + offset, '\n'));
}

std::string parserError(const yaml_parser_t& p, std::string_view bytes) {
  const char* problem = p.problem ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    case YAML_READER_ERROR:
      // Reader errors carry only a byte offset, not a mark, so the line is derived from that
      // offset.
      return base::format("yaml: line %d: %s at byte %zu", lineAtOffset(bytes, p.problem_offset),
                          problem, p.problem_offset);
    default:
      break;
  }
  int line = static_cast<int>(p.problem_mark.line) + 1;
  if (p.context == nullptr) return base::format("yaml: line %d: %s", line, problem);
  int contextLine = static_cast<int>(p.context_mark.line) + 1;
  if (contextLine == line) return base::format("yaml: line %d: %s (%s)", line, problem, p.context);
  return base::format("yaml: line %d: %s (%s at line %d)", line, problem, p.context, contextLine);
}

// Owns a libyaml parser and the current event.
class Parser {
 public:
  explicit Parser(std::string_view bytes) {
    yaml_parser_initialize(&parser_);
    // libyaml reads the input in place, so bytes must outlive the Parser, which run() keeps as a
    // local.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
  }
  ~Parser() {
    if (hasEvent_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Moves to the next event; false on a parse error.
  bool next() {
    // Frees the previous event first, so a reference taken from event() is invalid after this
    // call. hasEvent_ stays false after a failure, so neither the next call nor the destructor
    // frees that event.
    if (hasEvent_) yaml_event_delete(&event_);
    hasEvent_ = yaml_parser_parse(&parser_, &event_) != 0;
    return hasEvent_;
  }
  const yaml_event_t& event() const { return event_; }
  const yaml_parser_t& parser() const { return parser_; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool hasEvent_ = false;
};

}  // namespace

// Holds the state of one composition: the document being built, the stack of open collections,
// their pending children and the anchors seen so far.
class Composer {
 public:
  explicit Composer(std::string_view bytes) : bytes_(bytes) {}

  base::Result<Document> run() {
    if (bytes_.size() > kMaxInputBytes) {
      return base::fail(
          base::format("yaml: input of %zu bytes is larger than the limit of %zu bytes",
                       bytes_.size(), kMaxInputBytes));
    }
    Parser parser(bytes_);
    for (;;) {
      if (!parser.next()) return base::fail(parserError(parser.parser(), bytes_));
      const yaml_event_t& e = parser.event();
      int line = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          Node* n = newNode(Kind::Scalar, e.data.scalar.tag, line);
          n->style = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? Style::Plain : Style::Quoted;
          n->value = text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          // A scalar counts as one node with its text's bytes and height 0. The map assignment
          // lets a redefined anchor replace the older one for later aliases.
          Stats s{n, 1, n->value.size(), 0, false};
          if (e.data.scalar.anchor) anchors_[anchorName(e.data.scalar.anchor)] = s;
          if (auto r = add(s, line); !r) return base::fail(r.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          // Checked before the push, so the stack never holds more than kMaxDepth frames; add()
          // separately checks the height of what it adds.
          if (static_cast<int>(open_.size()) >= kMaxDepth) {
            return base::fail(
                base::format("yaml: line %d: nesting is deeper than %d levels", line, kMaxDepth));
          }
          yaml_char_t* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
          yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
          Node* n = newNode(seq ? Kind::Sequence : Kind::Mapping, tag, line);
          Frame f{{n, 1, 0, 0, true}, {}, children_.size()};
          if (anchor) {
            f.anchor = anchorName(anchor);
            // Recorded while still open, so that an alias to it from inside its own node is
            // refused as self-containing.
            anchors_[f.anchor] = f.stats;
          }
          open_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(open_.back());
          open_.pop_back();
          // The height so far is that of the highest child, so both a collection of scalars and an
          // empty collection get height 1.
          f.stats.height += 1;
          f.stats.open = false;
          // The children are the tail of children_ from firstChild; they are copied into the pool
          // and the tail is dropped, leaving the parent's pending children in place.
          f.stats.node->children = doc_.children_.add(std::span(children_).subspan(f.firstChild));
          children_.resize(f.firstChild);
          if (!f.anchor.empty()) {
            // A later anchor of the same name inside this node takes precedence.
            auto it = anchors_.find(f.anchor);
            // Replaces the open snapshot with the final counts, so aliases after the close see
            // open false and the full size.
            if (it != anchors_.end() && it->second.node == f.stats.node) it->second = f.stats;
          }
          if (auto r = add(f.stats, line); !r) return base::fail(r.error());
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = anchorName(e.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            return base::fail(
                base::format("yaml: line %d: unknown anchor '%s' referenced", line, name.c_str()));
          }
          if (it->second.open) {
            return base::fail(base::format("yaml: line %d: anchor '%s' value contains itself", line,
                                           name.c_str()));
          }
          // The anchored node is added again with its full counts, so its parent's counts grow by
          // the whole subtree, as a walk would see it.
          aliased_ = true;
          if (auto r = add(it->second, line); !r) return base::fail(r.error());
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
        // A stream without any document ends here with root() still null.
        case YAML_STREAM_END_EVENT:
          // Only the first document counts; the rest of the stream is not parsed.
          return std::move(doc_);
        default:
          break;
      }
    }
  }

 private:
  // What a walk of a node visits, aliases expanded; for an open collection, so far.
  struct Stats {
    Node* node;
    uint64_t nodes;
    uint64_t bytes;
    int height;  // 0 for a scalar, 1 + the highest child for a collection
    bool open;
  };
  struct Frame {
    Stats stats;
    std::string anchor;
    size_t firstChild;  // its children so far are children_[firstChild...]
  };

  // Copied because the event that owns the anchor text is freed at the next event.
  static std::string anchorName(const yaml_char_t* a) { return reinterpret_cast<const char*>(a); }

  std::string_view text(const char* data, size_t size) {
    // The pool's blocks never move, so the view stays valid after doc_ is moved out of run().
    std::span<char> copy = doc_.text_.add({data, size});
    return {copy.data(), copy.size()};
  }

  Node* newNode(Kind kind, const yaml_char_t* tag, int line) {
    Node n;
    n.kind = kind;
    n.line = line;
    if (tag) {
      const char* t = reinterpret_cast<const char*>(tag);
      // Stored with its terminator so that tagText is a C string; an untagged node keeps the
      // default "", which tagOf() maps to None.
      n.tagText = text(t, std::strlen(t) + 1).data();  // with its terminator
    }
    n.tag = tagOf(n.tagText);
    return doc_.nodes_.add({&n, 1}).data();
  }

  base::Result<void> add(const Stats& child, int line) {
    // The root is not added to any parent, so no limit check runs for it here.
    if (open_.empty()) {
      doc_.root_ = child.node;
      return {};
    }
    Stats& parent = open_.back().stats;
    // The child sits at depth open_.size(), so its height must fit below that. With 3 collections
    // open, an aliased node of height 998 gives 1001 and fails.
    if (static_cast<int>(open_.size()) + child.height > kMaxDepth) {
      return base::fail(
          base::format("yaml: line %d: nesting is deeper than %d levels", line, kMaxDepth));
    }
    // A parent's counts include every descendant, each alias counted in full, and they pass upward
    // when the parent closes.
    parent.nodes += child.nodes;
    parent.bytes += child.bytes;
    parent.height = std::max(parent.height, child.height);
    // Reached only through aliases (see walkLimit()).
    if (parent.nodes > walkLimit_ || parent.bytes > walkLimit_) {
      return base::fail(base::format(
          "yaml: line %d: excessive aliasing: the document expands to more than %llu nodes or "
          "bytes of text, the limit for %zu bytes",
          line, static_cast<unsigned long long>(walkLimit_), bytes_.size()));
    }
    // Checked after the walk limit, so growth through aliases is reported as aliasing. For large
    // inputs the walk limit exceeds kMaxNodes, and this check binds instead.
    if (parent.nodes > kMaxNodes) {
      return base::fail(
          base::format("yaml: line %d: the document has more than %llu nodes%s, "
                       "the limit",
                       line, static_cast<unsigned long long>(kMaxNodes),
                       aliased_ ? " with aliases expanded" : ""));
    }
    // Only a pointer is stored, so an aliased node is shared, not copied.
    children_.push_back(child.node);
    return {};
  }

  std::string_view bytes_;
  // Initialized from bytes_, which is declared before it. A 1 MiB input gives 1,048,576 +
  // 2,097,152 = 3,145,728 nodes or bytes.
  const uint64_t walkLimit_ = walkLimit(bytes_.size());
  Document doc_;
  std::vector<Frame> open_;
  // The children of the open collections, innermost last; each is stored in the document whole
  // once it closes.
  std::vector<const Node*> children_;
  // Maps an anchor name to the Stats of its node; the entry stays open until the node closes.
  std::unordered_map<std::string, Stats> anchors_;
  bool aliased_ = false;
};

base::Result<Document> parse(std::string_view bytes) { return Composer(bytes).run(); }

std::string tagName(const Node& node) {
  std::string_view t = node.tagText;
  // Example: "tag:yaml.org,2002:int" gives "!!int". "!" and other tags are returned as resolved,
  // and an untagged node gives "".
  if (t.starts_with(kCorePrefix)) return "!!" + std::string(t.substr(kCorePrefix.size()));
  return std::string(t);
}

}  // namespace yaml
