/*
 * Tests the node-list decoder and the config readers built on it. Each test passes YAML or JSON
 * text, a file path or base64 text to decodeNodeList, readConfigFile or readConfigBase64, then
 * checks the NodeListResult: its nodes reduced to Entry triples, its error text and its warnings.
 * The helpers entries, errorText and readFile turn results and files into plain values, so most
 * cases are tables checked in a loop. parseConfigYAML is checked through captured stderr, and bad
 * base64 through death tests. absolutePath is checked through lexical cases resolved against the
 * working directory.
 */
#include "src/node_list.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/yaml/document.h"

namespace gantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using V = yaml::Value;

// The node, metric and extract bit of one decoded entry. The defaulted == compares all three, and
// operator<< lets gtest print mismatched vectors readably. Labels, Help and Line are left out, so
// tests that need them read NodeConfig directly.
struct Entry {
  std::string node;
  std::string metric;
  V bit;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.node << ", " << e.metric << ", " << e.bit.toString() << "}";
  }
};

// Keeps the decoder's order, so comparing vectors also checks the order of the entries.
std::vector<Entry> entries(const NodeListResult& r) {
  std::vector<Entry> out;
  for (const NodeConfig& c : r.nodes) out.push_back({c.NodeName, c.MetricName, c.ExtractBit});
  return out;
}

// Gives "" when there is no error, so HasSubstr and EXPECT_EQ work on any result.
std::string errorText(const NodeListResult& r) { return r.error ? r.error->text() : ""; }

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string,
// because both stream iterators are already at end.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both test data files, nodelist_block.yaml and nodelist_json.json, must decode to this list; an
// entry without extractBit holds a null V.
const std::vector<Entry> kFixture = {
    {"ns=2;s=Demo.Static.Scalar.Double", "demo_double", V()},
    {"ns=2;s=Demo.Static.Scalar.UInt16", "demo_status_bit3", V::integer(3)},
    {"ns=2;i=1001", "demo_counter", V()},
};

TEST(DecodeNodeList, EmptyDocumentsGiveAnEmptyListWithoutError) {
  // Empty text, a lone comment, an explicit null, a bare document marker and an empty sequence all
  // mean no nodes and no error.
  for (const char* text : {"", "# nodes go here\n", "~\n", "null", "---\n", "[]", "--- []\n"}) {
    NodeListResult r = decodeNodeList(text);
    EXPECT_TRUE(r.nodes.empty()) << text;
    EXPECT_FALSE(r.error) << text << ": " << errorText(r);
  }
}

TEST(DecodeNodeList, Entries) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Entry> want;
  };
  // Each extractBit keeps the type its scalar resolves to: 0x0A is the int 10 and 010 the int 8,
  // but 08 is not octal and becomes the float 8. 2^63 overflows int64 and becomes unsigned, and an
  // empty value is null like ~. Keys are case-sensitive, so extractbit and NodeName are ignored.
  // Keys are applied in written order with the last one winning, so a key after << overrides the
  // merged value and a key before it is overridden.
  const Case cases[] = {
      {"extractBit plain scalars",
       "- {nodeName: a, metricName: hex, extractBit: 0x0A}\n"
       "- {nodeName: a, metricName: octal, extractBit: 010}\n"
       "- {nodeName: a, metricName: float, extractBit: 08}\n"
       "- {nodeName: a, metricName: tilde, extractBit: ~}\n"
       "- {nodeName: a, metricName: bool, extractBit: true}\n"
       "- {nodeName: a, metricName: quoted, extractBit: '3'}\n"
       "- {nodeName: a, metricName: big, extractBit: 9223372036854775808}\n"
       "- {nodeName: a, metricName: list, extractBit: [1, x]}\n"
       "- {nodeName: a, metricName: empty, extractBit: }\n",
       {{"a", "hex", V::integer(10)},
        {"a", "octal", V::integer(8)},
        {"a", "float", V::floating(8)},
        {"a", "tilde", V()},
        {"a", "bool", V::boolean(true)},
        {"a", "quoted", V::text("3")},
        {"a", "big", V::unsignedInteger(uint64_t{1} << 63)},
        {"a", "list", V::list({V::integer(1), V::text("x")})},
        {"a", "empty", V()}}},
      {"keys match exactly and others are ignored",
       "- nodeName: a\n  metricName: m\n  extractbit: 2\n  NodeName: b\n  comment: x\n",
       {{"a", "m", V()}}},
      {"texts of any scalar",
       "- {nodeName: true, metricName: 123}\n"
       "- {nodeName: ~, metricName: \"tab\\there\"}\n"
       "- {nodeName: !!float 3, metricName: 'it''s'}\n",
       {{"true", "123", V()}, {"", "tab\there", V()}, {"3", "it's", V()}}},
      {"missing fields stay empty and null elements give empty entries",
       "- metricName: only_metric\n- ~\n-\n",
       {{"", "only_metric", V()}, {"", "", V()}, {"", "", V()}}},
      {"the last of a repeated key counts",
       "- {nodeName: a, metricName: first, metricName: second, extractBit: 1, extractBit: ~}\n",
       {{"a", "second", V()}}},
      {"duplicates are kept in order",
       "- {nodeName: n, metricName: m1, extractBit: 0}\n- {nodeName: n, metricName: m2}\n",
       {{"n", "m1", V::integer(0)}, {"n", "m2", V()}}},
      {"merge keys and aliases",
       "- &base {nodeName: ns=1;i=5, metricName: base, extractBit: 1}\n"
       "- {<<: *base, metricName: derived}\n"
       "- {metricName: before, <<: *base}\n"
       "- *base\n",
       {{"ns=1;i=5", "base", V::integer(1)},
        {"ns=1;i=5", "derived", V::integer(1)},
        {"ns=1;i=5", "base", V::integer(1)},
        {"ns=1;i=5", "base", V::integer(1)}}},
      {"JSON form",
       R"([{"nodeName": "a", "metricName": "m", "extractBit": 3},
           {"nodeName": "b", "metricName": "n", "extractBit": "3"}])",
       {{"a", "m", V::integer(3)}, {"b", "n", V::text("3")}}},
      {"only the first document",
       "- {nodeName: a, metricName: m}\n---\n- {nodeName: b, metricName: n}\n",
       {{"a", "m", V()}}},
  };
  // Every case must decode without error; the vector comparison checks count, order and all three
  // fields.
  for (const Case& c : cases) {
    NodeListResult r = decodeNodeList(c.text);
    EXPECT_FALSE(r.error) << c.name << ": " << errorText(r);
    EXPECT_EQ(entries(r), c.want) << c.name;
  }
}

TEST(DecodeNodeList, ErrorsKeepTheEntriesDecoded) {
  struct Case {
    const char* name;
    const char* text;
    size_t count;
    const char* error;
  };
  const Case cases[] = {
      {"a single mapping", "# nodes\n\nnodeName: a\nmetricName: b\n", 0,
       "yaml: decode errors:\n  line 3: the node list must be a sequence, not a mapping"},
      {"a scalar", "hello\n", 0, "line 1: the node list must be a sequence, not \"hello\""},
      {"second element a plain text",
       "- {nodeName: a, metricName: m}\n- oops\n- {nodeName: b, metricName: n}\n", 2,
       "yaml: decode errors:\n  line 2: a node list entry must be a mapping, not \"oops\""},
      {"an element that is a sequence", "- [a, b]\n", 0,
       "line 1: a node list entry must be a mapping, not a sequence"},
      {"wrong field kinds, each on its line",
       "- nodeName: [x]\n  metricName: m\n- nodeName: n\n  metricName: {a: 1}\n", 2,
       "yaml: decode errors:\n  line 1: nodeName must be a scalar, not a sequence\n"
       "  line 4: metricName must be a scalar, not a mapping"},
      {"a key that is a mapping", "- ? {a: 1}\n  : x\n  nodeName: n\n", 1,
       "line 1: a mapping key must be a scalar, not a mapping"},
      {"a value that does not fit its tag", "- {nodeName: n, extractBit: !!int 3.5}\n", 1,
       "line 1: cannot decode \"3.5\" as !!int"},
      {"a bad merge", "- {<<: 1, nodeName: n}\n", 1,
       "line 1: a merge key needs a mapping or a sequence of mappings"},
      {"a syntax error", "- {nodeName: a, metricName: m}\n- nodeName: [b\n", 0, "yaml: line 3: "},
      {"an undefined alias", "- {nodeName: a}\n- *x\n", 0,
       "yaml: line 2: unknown anchor 'x' referenced"},
  };
  for (const Case& c : cases) {
    NodeListResult r = decodeNodeList(c.text);
    EXPECT_EQ(r.nodes.size(), c.count) << c.name;
    // Substring matching lets the short cases omit the "yaml: decode errors:" header.
    EXPECT_THAT(errorText(r), HasSubstr(c.error)) << c.name;
  }
  // A field of the wrong kind leaves that field empty, not the entry.
  NodeListResult r = decodeNodeList("- nodeName: [x]\n  metricName: m\n");
  EXPECT_EQ(entries(r), (std::vector<Entry>{{"", "m", V()}}));
}

// "labels" and "help": texts as any scalar gives them, in YAML and JSON; errors with their lines.
TEST(DecodeNodeList, LabelsAndHelp) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* text;
    Labels labels;                    // of the last entry
    std::optional<std::string> help;  // of the last entry
    const char* error;                // empty: none
  };
  // Label values are the text of their scalar as written: 1 stays "1", yes stays "yes" rather than
  // a boolean, and ~ gives "". An absent or null help is nullopt, while '' is a present empty
  // help. A help that is a mapping becomes "". A label value that is a mapping keeps its name with
  // an empty value, while a labels that is not a mapping leaves the labels empty.
  const Case cases[] = {
      {"block mapping, texts of any scalar",
       "- nodeName: a\n  metricName: t\n  help: Boiler water\n  labels:\n    line: 1\n"
       "    boiler: \"a\\\"b\\\\c\\nd\"\n    on: yes\n    none: ~\n",
       {{"line", "1"}, {"boiler", "a\"b\\c\nd"}, {"on", "yes"}, {"none", ""}},
       "Boiler water",
       ""},
      {"JSON",
       R"([{"nodeName": "a", "metricName": "t", "labels": {"line": "1", "boiler": "2"},
            "help": "H"}])",
       {{"line", "1"}, {"boiler", "2"}},
       "H",
       ""},
      {"absent, null and empty", "- {labels: ~, help: ~}\n- {labels: {}}\n", {}, std::nullopt, ""},
      {"an empty help is a help", "- {help: ''}\n", {}, "", ""},
      {"the last of a repeated label counts, merge keys apply",
       "- {labels: &l {line: '1', boiler: '1'}}\n- {labels: {<<: *l, boiler: '2', boiler: '3'}}\n",
       {{"line", "1"}, {"boiler", "3"}},
       std::nullopt,
       ""},
      {"labels a sequence",
       "- nodeName: a\n  labels: [x]\n",
       {},
       std::nullopt,
       "line 2: labels must be a mapping, not a sequence"},
      {"labels a scalar",
       "- {labels: x}\n",
       {},
       std::nullopt,
       "line 1: labels must be a mapping, not \"x\""},
      {"a label value a mapping",
       "- labels:\n    a: {b: c}\n",
       {{"a", ""}},
       std::nullopt,
       "line 2: a label value must be a scalar, not a mapping"},
      {"a label name a sequence",
       "- labels: {[a]: b}\n",
       {},
       std::nullopt,
       "line 1: a mapping key must be a scalar, not a sequence"},
      {"help a mapping",
       "- {help: {a: b}}\n",
       {},
       "",
       "line 1: help must be a scalar, not a mapping"},
  };
  for (const Case& c : cases) {
    NodeListResult r = decodeNodeList(c.text);
    // Only the last entry is compared, so every case must yield at least one entry; the ASSERT
    // ends the whole test at the first case that does not.
    ASSERT_FALSE(r.nodes.empty()) << c.name;
    EXPECT_EQ(r.nodes.back().Labels, c.labels) << c.name;
    EXPECT_EQ(r.nodes.back().Help, c.help) << c.name;
    // An empty expected error, tested by its first character, means the result must carry no
    // error.
    if (*c.error == 0) {
      EXPECT_FALSE(r.error) << c.name << ": " << errorText(r);
    } else {
      EXPECT_THAT(errorText(r), HasSubstr(c.error)) << c.name;
    }
  }
}

// Each entry knows its line; keys that are not the node list's are ignored, and named in
// warnings with the first entry that has each and how many more do.
TEST(DecodeNodeList, LinesAndUnknownKeys) {
  // The tail every unknown-key warning shares, naming the five recognised keys.
  const std::string keys =
      ", ignored; the keys are nodeName, metricName, extractBit, labels and help";
  // There is one warning per distinct unknown key, in order of first appearance. Each names the
  // 1-based entry and line where the key first appears, and how many later entries also have it.
  // "comment" appears in entries 2 and 4, hence "and 1 more entry". The null element still counts
  // as entry 3.
  NodeListResult r = decodeNodeList(
      "# plant\n"
      "- nodeName: a\n"
      "  metricName: m\n"
      "  nodename: x\n"
      "- {nodeName: b, metricName: n, comment: c}\n"
      "- ~\n"
      "- {nodeName: c, comment: d, Help: e}\n");
  EXPECT_FALSE(r.error) << errorText(r);
  std::vector<int> lines;
  for (const NodeConfig& c : r.nodes) lines.push_back(c.Line);
  EXPECT_EQ(lines, (std::vector<int>{2, 5, 6, 7}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "Unknown key \"nodename\" in entry 1 (line 2)" + keys,
                            "Unknown key \"comment\" in entry 2 (line 5) and 1 more entry" + keys,
                            "Unknown key \"Help\" in entry 4 (line 7)" + keys,
                        }));

  // The first ten keys are named; the rest are counted.
  std::string many = "- nodeName: a\n";
  for (int k = 0; k < 12; ++k) many += "  k" + std::to_string(k) + ": x\n";
  many += "- {nodeName: b, k0: y, k11: y}\n";
  r = decodeNodeList(many);
  // Ten named warnings plus one summary. The summary says 3 for k10 and k11, so it counts
  // occurrences: k10 once, and k11 in both entries.
  ASSERT_EQ(r.warnings.size(), 11u);
  EXPECT_EQ(r.warnings[0], "Unknown key \"k0\" in entry 1 (line 1) and 1 more entry" + keys);
  EXPECT_EQ(r.warnings[9], "Unknown key \"k9\" in entry 1 (line 1)" + keys);
  EXPECT_EQ(r.warnings[10], "3 more unknown keys ignored");
}

TEST(ParseConfigYAML, LogsTheEntriesDecodedEvenOnError) {
  // Even the input with a bad element and the syntax error log just the count of entries decoded:
  // 2 and 0.
  const std::pair<const char*, const char*> cases[] = {
      {"- {nodeName: a}\n- oops\n- {nodeName: b}\n", "Found 2 nodes in config file.\n"},
      {"", "Found 0 nodes in config file.\n"},
      {"- [\n", "Found 0 nodes in config file.\n"},
  };
  for (const auto& [text, line] : cases) {
    testing::internal::CaptureStderr();
    parseConfigYAML(text);
    // MatchesRegex must match the whole captured text, so the timestamped count line is all these
    // inputs write to stderr, errors included.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + std::string(line)));
  }
  // Then the warnings.
  testing::internal::CaptureStderr();
  // Warnings follow the count line, one timestamped log line each.
  parseConfigYAML("- {nodeName: a, metricName: m, extractbit: 1}\n");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("[0-9/]+ [0-9:]+ Found 1 nodes in config file.\n"
                           "[0-9/]+ [0-9:]+ Unknown key \"extractbit\" in entry 1 \\(line 1\\), "
                           "ignored; [^\n]+\n"));
}

TEST(ReadConfig, FileAndBase64AndJsonGiveTheSameList) {
  const std::string block = std::string(GANTREL_TEST_DATA) + "/nodelist_block.yaml";
  const std::string json = std::string(GANTREL_TEST_DATA) + "/nodelist_json.json";
  NodeListResult fromFile = readConfigFile(block);
  EXPECT_FALSE(fromFile.error) << errorText(fromFile);
  EXPECT_EQ(entries(fromFile), kFixture);
  EXPECT_EQ(entries(readConfigFile(json)), kFixture);

  // The base64 of the block file must decode to the same list as the file itself.
  std::string b64 = base::encodeBase64(readFile(block));
  EXPECT_EQ(entries(readConfigBase64(b64)), kFixture);
  // Line breaks, CR LF in the middle and a bare newline at offset 8, must be ignored by
  // readConfigBase64 without producing an error.
  b64.insert(b64.size() / 2, "\r\n");
  b64.insert(8, "\n");
  NodeListResult broken = readConfigBase64(b64);
  EXPECT_FALSE(broken.error) << errorText(broken);
  EXPECT_EQ(entries(broken), kFixture);
}

// The shipped examples decode without error, and nodes.json is nodes.yaml without comments.
TEST(ReadConfig, ExamplesDecode) {
  // The source tree's examples directory comes from GANTREL_SOURCE_DIR.
  const std::string examples = std::string(GANTREL_SOURCE_DIR) + "/examples/";
  NodeListResult yaml = readConfigFile(examples + "nodes.yaml");
  NodeListResult json = readConfigFile(examples + "nodes.json");
  NodeListResult demo = readConfigFile(examples + "nodes-demo.yaml");
  for (const NodeListResult* r : {&yaml, &json, &demo}) {
    EXPECT_FALSE(r->error) << errorText(*r);
    // Each example must hold more than five nodes, so an empty or truncated file cannot pass.
    EXPECT_GT(r->nodes.size(), 5u);
  }
  // entries compares only three fields, so Labels and Help are compared per index below; the
  // ASSERT makes that indexing stay in range.
  EXPECT_EQ(entries(json), entries(yaml));
  ASSERT_EQ(json.nodes.size(), yaml.nodes.size());
  for (size_t i = 0; i < yaml.nodes.size(); ++i) {
    EXPECT_EQ(json.nodes[i].Labels, yaml.nodes[i].Labels) << i;
    EXPECT_EQ(json.nodes[i].Help, yaml.nodes[i].Help) << i;
  }
}

TEST(ReadConfigDeathTest, BadBase64IsFatalWithTheDecodersMessageAlone) {
  // "- nodeName: a\n" without its final padding character: 19 characters.
  EXPECT_EXIT(readConfigBase64("LSBub2RlTmFtZTogYQo"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ illegal base64 data at input byte [0-9]+\n$");
  // '*' at 0-based offset 8 is outside the base64 alphabet, and the message names that offset. The
  // regex anchors show that readConfigBase64 writes exactly one log line and exits with code 1.
  EXPECT_EXIT(readConfigBase64("LSBub2Rl*mFtZTogYQo="), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ illegal base64 data at input byte 8\n$");
}

TEST(ReadConfig, FileErrorsNameTheAbsolutePath) {
  const std::string cwd = std::filesystem::current_path().string();
  // The message names cwd plus "/nodelist_missing.yaml", so the reported path is made absolute and
  // cleaned lexically; "no_such_nodelist_dir/.." disappears although that directory does not
  // exist.
  NodeListResult r = readConfigFile("no_such_nodelist_dir/../nodelist_missing.yaml");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_EQ(errorText(r), "open " + cwd + "/nodelist_missing.yaml: No such file or directory");

  const std::string dir = std::string(GANTREL_TEST_DATA);
  auto abs = absolutePath(dir);
  ASSERT_TRUE(abs);
  // The trailing slash is dropped from the reported path. The "read" prefix, not "open", shows
  // that a directory fails at the reading step.
  EXPECT_EQ(errorText(readConfigFile(dir + "/")), "read " + *abs + ": Is a directory");

  // So do the errors of the document, syntax and type errors alike.
  char path[] = "/tmp/nodelist_badXXXXXX";
  // mkstemp rewrites the XXXXXX in path in place and creates the file. Its descriptor is closed
  // because the file is rewritten through ofstream.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Errors in the document itself are prefixed with the path and ": ", for syntax and decode
  // errors alike.
  const std::pair<std::string, std::string> documents[] = {
      {"- nodeName: [a\n", std::string(path) + ": yaml: line 2: "},
      {"nodeName: a\n", std::string(path) + ": yaml: decode errors:\n  line 1: the node list must "
                                            "be a sequence, not a mapping"},
  };
  for (const auto& [text, error] : documents) {
    // The temporary ofstream truncates, writes and closes within this statement, so the file is
    // complete before readConfigFile opens it.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_THAT(errorText(readConfigFile(path)), testing::StartsWith(error)) << text;
  }
  unlink(path);
}

TEST(ReadConfig, OversizedFileIsRefusedBeforeParsing) {
  char path[] = "/tmp/nodelist_bigXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // ftruncate makes the file one byte over yaml::kMaxInputBytes without writing any data. The size
  // alone makes readConfigFile refuse it, and the message gives the limit.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(yaml::kMaxInputBytes) + 1), 0);
  close(fd);
  NodeListResult r = readConfigFile(path);
  unlink(path);
  EXPECT_EQ(errorText(r),
            base::format("read %s: the file is larger than %zu bytes", path, yaml::kMaxInputBytes));
}

TEST(AbsolutePath, CleansLexically) {
  const std::string cwd = std::filesystem::current_path().string();
  // ".." at the root stays at the root, repeated slashes collapse, and "." and trailing slashes
  // are dropped. A relative path is joined to cwd, with a separate expectation when cwd is "/" so
  // the result is not "//rel". The last case must equal the parent of cwd.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a//b/./", "/a/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"rel", cwd == "/" ? "/rel" : cwd + "/rel"},
      {"./a/../../", absolutePath(cwd + "/..").value()},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(absolutePath(in).value(), want) << in;
}

}  // namespace
}  // namespace gantrel
