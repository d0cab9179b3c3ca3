/*
 * Tests yaml::parse and yaml::decode: syntax errors that name their line, input encodings, tags,
 * anchors and aliases, merge keys, and the limits on nesting, input size and alias expansion.
 * decodeText parses a document and decodes its root into a Value; it either expects no decode
 * problems or hands their text back. parseError returns the parse error text, or an empty string
 * on success. Parse errors report only the first failure, while decode problems are collected and
 * listed together.
 */
#include "lib/yaml/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/base/log.h"
#include "lib/yaml/decode.h"

namespace yaml {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Decodes a whole document; problems are appended to *problems.
Value decodeText(std::string_view text, std::string* problems = nullptr) {
  auto doc = parse(text);
  EXPECT_TRUE(doc) << doc.error().text();
  // A missing root decodes to the null Value, as an empty stream does.
  if (!doc || doc->root() == nullptr) return Value();
  Problems p;
  Value v = decode(*doc->root(), p);
  if (problems) {
    *problems = p.empty() ? "" : p.error().text();
  } else {
    EXPECT_TRUE(p.empty()) << p.error().text();
  }
  return v;
}

// The value of the last entry with the given text key, as a lookup must take it.
Value lookup(const Value& map, std::string_view key) {
  Value found;
  for (const MapEntry& e : map.asMap()) {
    // Keys compare as Values, so only a text key matches, and a later match overwrites an earlier
    // one.
    if (e.key == Value::text(std::string(key))) found = e.value;
  }
  return found;
}

std::string parseError(std::string_view text) {
  auto doc = parse(text);
  return doc ? "" : doc.error().text();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parse, EmptyStreamsHaveNoRoot) {
  // Streams holding only comments, blank lines or a byte order mark have no document, while an
  // explicit "---" starts one whose empty root decodes to null.
  for (const char* text : {"", "# just a comment\n", "\n\n  \n", "\xEF\xBB\xBF"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->root(), nullptr) << text;
  }
  auto doc = parse("---\n");
  ASSERT_TRUE(doc && doc->root());
  Problems problems;
  EXPECT_EQ(decode(*doc->root(), problems), Value());
}

TEST(Parse, NodesCarryKindStyleAndLine) {
  auto doc = parse("# c\nkey:\n  - plain\n  - 'quoted'\n  - !!int 3\n");
  ASSERT_TRUE(doc) << doc.error().text();
  const Node& root = *doc->root();
  ASSERT_EQ(root.kind, Kind::Mapping);
  EXPECT_EQ(root.line, 2);
  ASSERT_EQ(root.pairCount(), 1u);
  EXPECT_EQ(root.key(0).value, "key");
  const Node& seq = root.val(0);
  ASSERT_EQ(seq.kind, Kind::Sequence);
  EXPECT_EQ(seq.line, 3);
  ASSERT_EQ(seq.children.size(), 3u);
  EXPECT_EQ(seq.children[0]->style, Style::Plain);
  EXPECT_EQ(seq.children[1]->style, Style::Quoted);
  EXPECT_EQ(seq.children[1]->value, "quoted");
  EXPECT_EQ(seq.children[2]->tag, Tag::Int);
  EXPECT_EQ(seq.children[2]->line, 5);
  EXPECT_EQ(tagName(*seq.children[2]), "!!int");
}

TEST(Parse, OnlyTheFirstDocumentIsRead) {
  // Parsing stops at the first document marker, "---" or "...".
  EXPECT_EQ(decodeText("- a\n---\n- b\n"), Value::list({Value::text("a")}));
  EXPECT_EQ(decodeText("- a\n...\n- b\n"), Value::list({Value::text("a")}));
  // What follows the first document is not even parsed.
  EXPECT_EQ(decodeText("- a\n---\n[ unclosed\n"), Value::list({Value::text("a")}));
}

TEST(Parse, SyntaxErrorsNameTheLine) {
  // Each message starts with its line; StartsWith leaves room for further text after it.
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb: [1, 2\nc: 3\n", "yaml: line 3: did not find expected ',' or ']'"},
      {"a: 1\nb\nc: 3\n", "yaml: line 3: could not find expected ':'"},
      {"- a\n- b\n c: d\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"a: \"abc\n", "yaml: line 2: found unexpected end of stream"},
      {"a: ok\nb: \xFF\n", "yaml: line 2: invalid leading UTF-8 octet"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_THAT(parseError(text), StartsWith(want)) << text;
  }
  // An explicit length keeps the NUL byte, where a C string would end.
  EXPECT_THAT(parseError(std::string_view("a: \0\n", 5)),
              StartsWith("yaml: line 1: control characters are not allowed"));
}

TEST(Parse, Encodings) {
  // "- ä\n- b\n" in each encoding with a byte order mark, UTF-8 also without.
  const std::string utf8 = "- \xC3\xA4\n- b\n";
  // Explicit lengths keep the embedded NUL bytes.
  const std::string utf16le("\xFF\xFE-\0 \0\xE4\0\n\0-\0 \0b\0\n\0", 18);
  const std::string utf16be("\xFE\xFF\0-\0 \0\xE4\0\n\0-\0 \0b\0\n", 18);
  const Value want = Value::list({Value::text("\xC3\xA4"), Value::text("b")});
  for (const std::string& text : {utf8, "\xEF\xBB\xBF" + utf8, utf16le, utf16be}) {
    EXPECT_EQ(decodeText(text), want);
  }
  // A reader error in UTF-16 input still names its line.
  const std::string bad16("\xFF\xFE-\0 \0a\0\n\0-\0 \0\x00\xD8\n\0", 18);
  EXPECT_THAT(parseError(bad16), StartsWith("yaml: line 2: "));
}

TEST(Tags, ExplicitTagsDecideTheValue) {
  // Explicit tags override what the scalar would otherwise resolve to. Quotes, "!" and local tags
  // leave text, a %TAG handle expands to the full tag, and a block scalar keeps its final newline.
  const std::pair<const char*, Value> cases[] = {
      {"!!int 3", Value::integer(3)},
      {"!!int '0x1F'", Value::integer(31)},
      {"!!int 18446744073709551615", Value::unsignedInteger(UINT64_MAX)},
      {"!!str 3", Value::text("3")},
      {"!!str ~", Value::text("~")},
      {"!!float 3", Value::floating(3)},
      {"!!float .5", Value::floating(0.5)},
      {"!!bool yes", Value::boolean(true)},
      {"!!bool \"off\"", Value::boolean(false)},
      {"!!null ~", Value()},
      {"!!null ''", Value()},
      {"! 3", Value::text("3")},
      {"!local 3", Value::text("3")},
      {"!<tag:yaml.org,2002:int> 7", Value::integer(7)},
      {"%TAG !e! tag:yaml.org,2002:\n--- !e!int 9", Value::integer(9)},
      {"'3'", Value::text("3")},
      {"\"3\"", Value::text("3")},
      {"\"a\\tb\"", Value::text("a\tb")},
      {"|\n  3\n", Value::text("3\n")},
      {"!!seq [1]", Value::list({Value::integer(1)})},
      {"!!map {}", Value::map({})},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decodeText(text), want) << text;
}

TEST(Tags, ValueThatDoesNotFitItsTagIsAnError) {
  // Decode problems carry the line of their node; several are listed under one "yaml: decode
  // errors:" heading, one per line.
  const std::pair<const char*, const char*> cases[] = {
      {"!!int 3.5", "line 1: cannot decode \"3.5\" as !!int"},
      {"!!int", "line 1: cannot decode \"\" as !!int"},
      {"!!int yes", "line 1: cannot decode \"yes\" as !!int"},
      {"!!float abc", "line 1: cannot decode \"abc\" as !!float"},
      {"!!bool 1", "line 1: cannot decode \"1\" as !!bool"},
      {"!!null 0", "line 1: cannot decode \"0\" as !!null"},
      {"!!seq 3", "line 1: cannot decode \"3\" as !!seq"},
      {"!!map [1]", "line 1: cannot decode a sequence as !!map"},
      {"!!str {a: 1}", "line 1: cannot decode a mapping as !!str"},
      {"- 1\n- !!int x\n- !!bool 2\n",
       "yaml: decode errors:\n  line 2: cannot decode \"x\" as !!int\n"
       "  line 3: cannot decode \"2\" as !!bool"},
  };
  for (const auto& [text, want] : cases) {
    std::string problems;
    decodeText(text, &problems);
    EXPECT_THAT(problems, HasSubstr(want)) << text;
  }
}

TEST(Tags, ErrorListIsBounded) {
  std::string problems;
  // 150 bad integers on one line: kMaxListed are listed and the other 50 summed up, so kMaxListed
  // is 100.
  decodeText("[" + repeat("!!int x, ", 150) + "]", &problems);
  size_t listed = 0;
  // Incrementing at moves past each match, so no match is counted twice.
  for (size_t at = 0; (at = problems.find("\n  line 1: ", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, Problems::kMaxListed);
  EXPECT_THAT(problems, ::testing::EndsWith("\n  and 50 more errors"));
}

TEST(Aliases, ShareTheAnchoredNode) {
  // An alias decodes to a value equal to its anchored one.
  Value v = decodeText("a: &x [1, {b: 2}]\nc: *x\n");
  EXPECT_EQ(lookup(v, "c"), lookup(v, "a"));
  EXPECT_EQ(lookup(v, "c").asList().size(), 2u);
  // An alias names the latest anchor of that name before it, even one nested in a node that
  // carries the same anchor.
  EXPECT_EQ(decodeText("- &a 1\n- &a 2\n- *a\n"),
            Value::list({Value::integer(1), Value::integer(2), Value::integer(2)}));
  EXPECT_EQ(decodeText("- &a [&a 1]\n- *a\n"),
            Value::list({Value::list({Value::integer(1)}), Value::integer(1)}));
}

TEST(Aliases, BadAliasesAreErrors) {
  // These are parse errors, so anchors are checked while parsing: an alias must follow its anchor
  // and may not sit inside it.
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb: *nope\n", "yaml: line 2: unknown anchor 'nope' referenced"},
      {"a: &x [1, *x]\n", "yaml: line 1: anchor 'x' value contains itself"},
      {"&m {k: *m}\n", "yaml: line 1: anchor 'm' value contains itself"},
      {"a: *x\nb: &x 1\n", "yaml: line 1: unknown anchor 'x' referenced"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseError(text), want) << text;
}

TEST(Aliases, AliasBombsAreRefused) {
  // Nine levels of nine references: 9^9 nodes if expanded.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + repeat(prev + ", ", 8) + prev + "]\n";
  }
  // Refused for its expanded size, although the text itself is small.
  EXPECT_THAT(parseError(laughs), HasSubstr("excessive aliasing"));

  // Few nodes, but a long scalar referenced often.
  std::string wide =
      "a: &a \"" + std::string(1 << 20, 'x') + "\"\nb: [" + repeat("*a, ", 100) + "*a]\n";
  EXPECT_THAT(parseError(wide), HasSubstr("excessive aliasing"));

  // Depth through aliases: each anchor nests the previous one 600 levels deeper.
  std::string deep = "- &a " + repeat("[", 600) + repeat("]", 600) + "\n- " + repeat("[", 600) +
                     "*a" + repeat("]", 600) + "\n";
  // Depth counts through aliases: 600 brackets around an alias of 600 more exceed kMaxDepth,
  // though neither half does alone.
  EXPECT_THAT(parseError(deep), HasSubstr("nesting is deeper than 1000 levels"));
}

TEST(Limits, NestingIsCapped) {
  // Exactly kMaxDepth levels are allowed, and one more is refused.
  EXPECT_EQ(parseError(repeat("[", kMaxDepth) + repeat("]", kMaxDepth)), "");
  EXPECT_EQ(parseError(repeat("[", kMaxDepth + 1) + repeat("]", kMaxDepth + 1)),
            "yaml: line 1: nesting is deeper than 1000 levels");
  EXPECT_EQ(parseError(repeat("[", 10000) + repeat("]", 10000)),
            "yaml: line 1: nesting is deeper than 1000 levels");
  // Flow mappings and block sequences count toward the same depth.
  EXPECT_EQ(parseError(repeat("{a: ", 10000)), "yaml: line 1: nesting is deeper than 1000 levels");
  EXPECT_EQ(parseError(repeat("- ", 10000) + "x\n"),
            "yaml: line 1: nesting is deeper than 1000 levels");
}

TEST(Limits, SizeIsCapped) {
  EXPECT_EQ(parseError(std::string(kMaxInputBytes + 1, ' ')),
            "yaml: input of 268435457 bytes is larger than the limit of 268435456 bytes");
}

// A comment line of `bytes` bytes: room for aliases to expand into, at no cost in nodes.
std::string padding(size_t bytes) { return "#" + std::string(bytes - 2, 'x') + "\n"; }

TEST(Limits, AliasesExpandWithinWhatTheInputAllows) {
  // An anchor of 1 000 nodes, referenced `refs` times.
  auto expanding = [](size_t refs) {
    // The anchor is a list of 1000 zeros, and each of the refs aliases expands to all of it.
    return "- &a [" + repeat("0, ", 999) + "0]\n- [" + repeat("*a, ", refs - 1) + "*a]\n";
  };
  // 2 million nodes: refused from a few kilobytes, read from a document of a megabyte.
  std::string small = expanding(2000);
  // walkLimit grows with the input size, so the same aliases are refused in a few kilobytes of
  // text.
  EXPECT_EQ(parseError(small),
            base::format("yaml: line 2: excessive aliasing: the document expands to more than "
                         "%llu nodes or bytes of text, the limit for %zu bytes",
                         static_cast<unsigned long long>(walkLimit(small.size())), small.size()));
  // The comment adds bytes but no nodes, which raises walkLimit enough for the 2 million nodes.
  EXPECT_EQ(parseError(padding(1 << 20) + small), "");
  // Past kMaxNodes even where the input would allow it.
  std::string large = padding(12 << 20) + expanding(20'000);
  // Makes sure walkLimit alone would admit the document, so the refusal below comes from
  // kMaxNodes.
  ASSERT_GT(walkLimit(large.size()), kMaxNodes + 1'000'000);
  EXPECT_EQ(parseError(large),
            "yaml: line 3: the document has more than 20000000 nodes with aliases expanded, the "
            "limit");
}

TEST(Merge, KeysApplyWhereTheMergeKeyStands) {
  // Three anchored mappings; nest itself merges base, so merging nest tests merges inside merged
  // mappings.
  const std::string anchors =
      "base: &b {a: 1, b: 1}\n"
      "over: &o {b: 2, c: 2}\n"
      "nest: &n {<<: *b, c: 3}\n";
  struct Case {
    const char* mapping;
    const char* key;
    Value want;
  };
  const Case cases[] = {
      {"{a: 0, <<: *b}", "a", Value::integer(1)},  // the merge overrides what precedes it
      {"{<<: *b, a: 0}", "a", Value::integer(0)},  // and yields to what follows
      {"{<<: *b}", "b", Value::integer(1)},
      {"{<<: [*b, *o]}", "b", Value::integer(1)},  // of a sequence, earlier mappings win
      {"{<<: [*o, *b]}", "b", Value::integer(2)},
      {"{<<: [*b, *o]}", "c", Value::integer(2)},
      {"{<<: *n}", "a", Value::integer(1)},  // merges inside merged mappings apply too
      {"{<<: *n}", "c", Value::integer(3)},
      {"{<<: {x: 5}}", "x", Value::integer(5)},
      {"{!!merge <<: *b}", "a", Value::integer(1)},
      {"{'<<': *b}", "a", Value()},  // a quoted "<<" is an ordinary key
  };
  // Each case appends its mapping under key t and reads one of its keys.
  for (const Case& c : cases) {
    Value v = decodeText(anchors + "t: " + c.mapping + "\n");
    EXPECT_EQ(lookup(lookup(v, "t"), c.key), c.want) << c.mapping << " " << c.key;
  }
  // A quoted "<<" stays an ordinary key and keeps its own value.
  EXPECT_EQ(lookup(lookup(decodeText("t: {'<<': 1}\n"), "t"), "<<"), Value::integer(1));
}

TEST(Merge, MergeValueMustBeMappings) {
  // The reported line is that of the offending merge value: the whole value, or the one sequence
  // item that is not a mapping.
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nt: {<<: 3}\n", "line 2: a merge key needs a mapping or a sequence of mappings"},
      {"t:\n  <<:\n    - {a: 1}\n    - [2]\n", "line 4: a merge key needs a mapping"},
  };
  for (const auto& [text, want] : cases) {
    std::string problems;
    decodeText(text, &problems);
    EXPECT_THAT(problems, HasSubstr(want)) << text;
  }
}

}  // namespace
}  // namespace yaml
