/*
 * Turns composed nodes into Values and records problems instead of stopping at the first. decode()
 * walks a node recursively. Scalars go through scalarValue(), which checks an explicit tag against
 * the kind that resolvePlain() gives. Collections go through checkTag(), and mappings also through
 * mappingPairs(), whose helper appendPairs() flattens merge keys into one ordered list in which
 * later pairs win. Each failing part adds a Problem at its node's line and decodes as null, so one
 * pass collects every fault; Problems::error() then folds them into one error.
 */
#include "lib/yaml/decode.h"

#include "lib/base/log.h"
#include "lib/base/text.h"

namespace yaml {
namespace {

// A quoted "<<", or one tagged "!", is an ordinary key; only the plain untagged form or an
// explicit !!merge merges.
bool isMergeKey(const Node& key) {
  return key.kind == Kind::Scalar && key.value == "<<" &&
         (key.tag == Tag::Merge || (key.tag == Tag::None && key.style == Style::Plain));
}

// Merged mappings are expanded recursively, so a merge key inside a merged mapping is flattened
// too. Their pairs land where the merge key stood: after the earlier pairs and before the later
// ones.
void appendPairs(const Node& node, std::vector<Pair>& out, Problems& problems) {
  constexpr const char* kBadMerge = "a merge key needs a mapping or a sequence of mappings";
  for (size_t i = 0; i < node.pairCount(); ++i) {
    const Node& k = node.key(i);
    const Node& v = node.val(i);
    if (!isMergeKey(k)) {
      out.emplace_back(&k, &v);
      continue;
    }
    if (v.kind == Kind::Mapping) {
      appendPairs(v, out, problems);
    } else if (v.kind == Kind::Sequence) {
      // Walks the sequence backwards. For `<<: [*a, *b]` the pairs of b are appended first and
      // those of a after them, so a wins where both set a key.
      for (size_t j = v.children.size(); j-- > 0;) {
        const Node& m = *v.children[j];
        if (m.kind == Kind::Mapping) {
          appendPairs(m, out, problems);
        } else {
          problems.add(m.line, kBadMerge);
        }
      }
    } else {
      problems.add(v.line, kBadMerge);
    }
  }
}

}  // namespace

base::Error Problems::error() const {
  std::string text = "yaml: decode errors:";
  for (const Problem& p : list_) text += base::format("\n  line %d: %s", p.line, p.message.c_str());
  if (unlisted_ > 0) text += base::format("\n  and %zu more errors", unlisted_);
  return base::Error(std::move(text));
}

base::Result<void> checkTag(const Node& node) {
  switch (node.tag) {
    case Tag::None:
    case Tag::Bare:
    case Tag::Other:
      return {};
    case Tag::Seq:
      if (node.kind == Kind::Sequence) return {};
      break;
    case Tag::Map:
      if (node.kind == Kind::Mapping) return {};
      break;
    default:
      break;
  }
  return base::fail(
      base::format("cannot decode %s as %s", describe(node).c_str(), tagName(node).c_str()));
}

base::Result<Value> scalarValue(const Node& node) {
  switch (node.tag) {
    case Tag::None:
      if (node.style == Style::Plain) return resolvePlain(node.value);
      return Value::text(std::string(node.value));
    case Tag::Str:
    case Tag::Bare:
    case Tag::Other:
    case Tag::Merge:
      return Value::text(std::string(node.value));
    case Tag::Seq:
    case Tag::Map:
      // A scalar tagged !!seq or !!map always fails checkTag(), which supplies the message.
      return base::fail(checkTag(node).error());
    case Tag::Int:
    case Tag::Float:
    case Tag::Bool:
    case Tag::Null:
      break;
  }
  // The tag applies to quoted scalars too, so `!!int "12"` resolves its text like a plain 12.
  // Example: `!!float 3` resolves to an Int and becomes 3.0, while `!!int 3.5` resolves to a Float
  // and fails.
  Value v = resolvePlain(node.value);
  Value::Kind k = v.kind();
  switch (node.tag) {
    case Tag::Int:
      if (k == Value::Kind::Int || k == Value::Kind::Uint) return v;
      break;
    case Tag::Float:
      if (k == Value::Kind::Float) return v;
      if (k == Value::Kind::Int) return Value::floating(static_cast<double>(v.asInt()));
      if (k == Value::Kind::Uint) return Value::floating(static_cast<double>(v.asUint()));
      break;
    case Tag::Bool:
      if (k == Value::Kind::Bool) return v;
      break;
    default:  // Tag::Null
      if (k == Value::Kind::Null) return v;
      break;
  }
  return base::fail(
      base::format("cannot decode %s as %s", describe(node).c_str(), tagName(node).c_str()));
}

base::Result<std::string> scalarText(const Node& node) {
  if (node.tag == Tag::None) {  // most texts: no need to resolve what else they might be
    if (node.style == Style::Plain && isNullText(node.value)) return std::string();
    return std::string(node.value);
  }
  auto v = scalarValue(node);
  if (!v) return base::fail(v.error());
  if (v->isNull()) return std::string();
  // Returns the text as written, not the resolved value: `!!float 3` gives "3".
  return std::string(node.value);
}

std::vector<Pair> mappingPairs(const Node& node, Problems& problems) {
  std::vector<Pair> out;
  out.reserve(node.pairCount());
  appendPairs(node, out, problems);
  return out;
}

Value decode(const Node& node, Problems& problems) {
  if (node.kind == Kind::Scalar) {
    auto v = scalarValue(node);
    if (!v) {
      problems.add(node.line, v.error().text());
      return Value();
    }
    return std::move(*v);
  }
  // A mistagged collection is not descended into, so no problems inside it are reported.
  if (auto t = checkTag(node); !t) {
    problems.add(node.line, t.error().text());
    return Value();
  }
  if (node.kind == Kind::Sequence) {
    List list;
    list.reserve(node.children.size());
    for (const Node* c : node.children) list.push_back(decode(*c, problems));
    return Value::list(std::move(list));
  }
  Map map;
  // Keys are decoded like values and may be collections; pairs are pushed in mappingPairs() order,
  // repeated keys included.
  for (const Pair& p : mappingPairs(node, problems)) {
    map.push_back({decode(*p.first, problems), decode(*p.second, problems)});
  }
  return Value::map(std::move(map));
}

std::string describe(const Node& node) {
  if (node.kind == Kind::Mapping) return "a mapping";
  if (node.kind == Kind::Sequence) return "a sequence";
  constexpr size_t kShown = 40;
  // A text longer than 40 bytes is cut: a 45-byte text shows its first 40 bytes quoted, followed
  // by "...".
  if (node.value.size() <= kShown) return base::quote(node.value);
  return base::quote(node.value.substr(0, kShown)) + "...";
}

}  // namespace yaml
