// The node list gantrel-browse writes, from walks made by hand: gantrel's own reader takes every
// entry back exactly, whatever the node ids and names hold; the variables left out and why; and
// the shape of the labelled list.
#include "browse/node_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/opcua/node_id.h"
#include "lib/yaml/document.h"
#include "src/node_list.h"

namespace browse {
namespace {

using opcua::NodeClass;
using opcua::NodeId;
using ::testing::HasSubstr;
using ::testing::Not;

// A walk result built node by node.
struct Walk {
  // Filled directly, without a walk, so each test controls every field the list writer reads.
  WalkResult w;

  // Returns the type's index, which nodes take as their dataType or typeDefinition.
  uint32_t type(NodeId id, std::string name, uint32_t base = 0) {
    w.types.push_back(TypeInfo{std::move(id), std::move(name), base});
    return static_cast<uint32_t>(w.types.size() - 1);
  }
  // Parent kNone makes a root at depth 1, and a child is one deeper than its parent, so parents
  // must be added first; browse and display names are both name, in namespace 1; a variable starts
  // as a readable scalar and is counted in w.variables, and any other node takes the last argument
  // as its type definition.
  uint32_t add(uint32_t parent, NodeId id, std::string name, NodeClass nodeClass,
               uint32_t typeOrDataType = kNone) {
    Node n;
    n.parent = parent;
    n.depth = parent == kNone ? 1 : w.nodes[parent].depth + 1;
    n.id = std::move(id);
    n.browseName.namespaceIndex = 1;
    n.browseName.name = name;
    n.displayName = std::move(name);
    n.nodeClass = nodeClass;
    if (nodeClass == NodeClass::Variable) {
      n.dataType = typeOrDataType;
      n.valueRank = -1;
      n.userAccessLevel = 1;
      ++w.variables;
    } else {
      n.typeDefinition = typeOrDataType;
    }
    w.nodes.push_back(std::move(n));
    return static_cast<uint32_t>(w.nodes.size() - 1);
  }
  // The id appends the node's index after '#', so objects of one name stay distinct: the first
  // node, "Plant", gets ns=1;s=Plant#0.
  uint32_t object(uint32_t parent, const std::string& name, uint32_t typeDefinition = kNone) {
    return add(parent, NodeId::makeString(1, name + "#" + std::to_string(w.nodes.size())), name,
               NodeClass::Object, typeDefinition);
  }
};

// labels asks for the labelled list; the other options are the same in every test here.
std::string text(const WalkResult& w, bool labels = false) {
  return nodeList(w, ListOptions{"opc.tcp://plc:4840", "i=85", 10, labels}).text;
}

TEST(NodeList, GantrelReadsEveryEntryBackExactly) {
  Walk walk;
  uint32_t dbl = walk.type(NodeId::makeNumeric(0, 11), "Double", 11);
  // The folder's name holds a line break, which the last check expects as '?' in the comment line.
  uint32_t folder = walk.object(kNone, "Line\n1");
  const std::string ids[] = {
      "Temperature",
      "Tank #1: Level",
      "quote\"back\\slash",
      "tab\there\nnewline",
      "nel\u0085ls\u2028ps\u2029",
      "bom\uFEFF",
      "emoji 😀 ü",
      "yes",
      "null",
      "~",
      "- dash",
      "[bracket]",
      "  spaces  ",
      "control\x01\x7F",
      "0x1F",
      "'single'",
  };
  // Each id holds text that YAML or a comment line could misread: quotes, escapes, line and
  // paragraph separators, words YAML reads as booleans or null, indicators and control characters.
  for (const std::string& id : ids) {
    walk.add(folder, NodeId::makeString(2, id), id, NodeClass::Variable, dbl);
  }
  walk.add(folder, NodeId::makeNumeric(3, 4711), "Numeric", NodeClass::Variable, dbl);
  std::string list = text(walk.w);
  gantrel::NodeListResult read = gantrel::decodeNodeList(list);
  ASSERT_FALSE(read.error) << read.error->text() << "\n" << list;
  // One entry per variable: the folder is an object and lists nothing.
  ASSERT_EQ(read.nodes.size(), std::size(ids) + 1) << list;
  std::set<std::string> want = {"ns=3;i=4711"}, got, names;
  for (const std::string& id : ids) want.insert("ns=2;s=" + id);
  for (const gantrel::NodeConfig& n : read.nodes) {
    got.insert(n.NodeName);
    names.insert(n.MetricName);
  }
  EXPECT_EQ(got, want) << list;
  EXPECT_EQ(names.size(), read.nodes.size()) << "metric names must be unique";
  // A display name's line break does not break its comment line.
  EXPECT_THAT(list, HasSubstr("# Line?1/Temperature (Double)\n"));
}

// Each variable meets one reason to be left out and the closed object one reason not to be
// browsed; the list then has no entries but must still decode.
TEST(NodeList, VariablesLeftOutSayWhy) {
  Walk walk;
  uint32_t dbl = walk.type(NodeId::makeNumeric(0, 11), "Double", 11);
  uint32_t str = walk.type(NodeId::makeNumeric(0, 12), "String", 12);
  // A data type with no name is shown by its id, and is not taken as a number.
  uint32_t custom = walk.type(NodeId::makeNumeric(2, 9), "", 0);
  uint32_t root = walk.object(kNone, "P");
  uint32_t v;
  v = walk.add(root, NodeId::makeString(1, "a"), "Unread", NodeClass::Variable, dbl);
  walk.w.nodes[v].attributeStatus = opcua::status::BadUserAccessDenied;
  v = walk.add(root, NodeId::makeString(1, "b"), "Locked", NodeClass::Variable, dbl);
  walk.w.nodes[v].userAccessLevel = 2;
  v = walk.add(root, NodeId::makeString(1, "c"), "Curve", NodeClass::Variable, dbl);
  // Rank 2 is shown as [][]Double.
  walk.w.nodes[v].valueRank = 2;
  walk.add(root, NodeId::makeString(1, "d"), "Text", NodeClass::Variable, str);
  walk.add(root, NodeId::makeString(1, "e"), "Own", NodeClass::Variable, custom);
  NodeId opaque;
  opaque.namespaceIndex = 1;
  opaque.type = opcua::IdType::Opaque;
  opaque.text = "\x01\x02";
  walk.add(root, opaque, "Opaque", NodeClass::Variable, dbl);
  // In namespace 0 the text has no ns= part; the ';' keeps the id from naming the node for
  // gantrel.
  walk.add(root, NodeId::makeString(0, "a;b"), "Semicolon", NodeClass::Variable, dbl);
  // A lone 0xFF byte is not valid UTF-8; the comment shows it as '?'.
  walk.add(root, NodeId::makeString(1, "\xff"), "Bytes", NodeClass::Variable, dbl);
  uint32_t o = walk.object(root, "Closed");
  walk.w.nodes[o].browseStatus = opcua::status::BadUserAccessDenied;
  std::string list = text(walk.w);
  const char* lines[] = {
      "# 0 variables listed, 8 left out (in comments).\n",
      "# P/Unread (Double): its attributes cannot be read (User does not have permission to "
      "perform the requested operation. StatusBadUserAccessDenied (0x801F0000)), ns=1;s=a\n",
      "# P/Locked (Double): not readable, ns=1;s=b\n",
      "# P/Curve ([][]Double): not a scalar, ns=1;s=c\n",
      "# P/Text (String): not a number, ns=1;s=d\n",
      "# P/Own (ns=2;i=9): not a number, ns=1;s=e\n",
      "# P/Opaque (Double): no node id text names it for gantrel, ns=1;o=AQI=\n",
      "# P/Semicolon (Double): no node id text names it for gantrel, s=a;b\n",
      "# P/Bytes (Double): its node id is not valid UTF-8, ns=1;s=?\n",
      "# P/Closed: not browsed (User does not have permission to perform the requested "
      "operation. StatusBadUserAccessDenied (0x801F0000))\n",
  };
  for (const char* line : lines) EXPECT_THAT(list, HasSubstr(line));
  EXPECT_THAT(list, Not(HasSubstr("nodeName")));
  EXPECT_FALSE(gantrel::decodeNodeList(list).error);
}

// The entries of a labelled list: metricName and the labels mapping of each, in order.
struct Labelled {
  std::string node, metric;
  std::vector<std::pair<std::string, std::string>> labels;
  friend bool operator==(const Labelled&, const Labelled&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Labelled& l) {
    o << l.node << " " << l.metric << " {";
    for (const auto& [k, v] : l.labels) o << k << ": " << v << ", ";
    return o << "}";
  }
};

// Expects a root sequence of mappings; a parse failure fails the test and gives no entries, keys
// other than nodeName, metricName and labels are skipped, and label pairs keep their order.
std::vector<Labelled> readLabelled(const std::string& list) {
  auto doc = yaml::parse(list);
  EXPECT_TRUE(doc) << doc.error().text();
  std::vector<Labelled> out;
  if (!doc || !doc->root()) return out;
  for (const yaml::Node* entry : doc->root()->children) {
    Labelled l;
    for (size_t i = 0; i < entry->pairCount(); ++i) {
      std::string_view key = entry->key(i).value;
      if (key == "nodeName") l.node = entry->val(i).value;
      if (key == "metricName") l.metric = entry->val(i).value;
      if (key != "labels") continue;
      const yaml::Node& labels = entry->val(i);
      for (size_t j = 0; j < labels.pairCount(); ++j) {
        l.labels.emplace_back(labels.key(j).value, labels.val(j).value);
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The expected order follows the path text, not the walk: Plant/Ambient before Plant/Area1, and a
// boiler's Setpoint before its Temperature.
TEST(NodeList, LabelsMakeOneMetricOfAVariableUnderSiblingObjects) {
  Walk walk;
  uint32_t dbl = walk.type(NodeId::makeNumeric(0, 11), "Double", 11);
  uint32_t boilerType = walk.type(NodeId::makeNumeric(1, 1), "BoilerType");
  uint32_t tankType = walk.type(NodeId::makeNumeric(1, 2), "TankType");
  uint32_t plant = walk.object(kNone, "Plant");
  // The variable's id extends its parent's id, so each variable id is unique.
  auto var = [&](uint32_t parent, const std::string& name) {
    return walk.add(parent, NodeId::makeString(1, walk.w.nodes[parent].id.text + "." + name), name,
                    NodeClass::Variable, dbl);
  };
  for (const char* area : {"Area1", "Area2"}) {
    uint32_t a = walk.object(plant, area);
    uint32_t boiler = walk.object(a, "Boiler1", boilerType);
    var(boiler, "Temperature");
    var(boiler, "Setpoint");
    uint32_t tank = walk.object(a, "Tank1", tankType);
    var(tank, "Setpoint");
  }
  var(plant, "Ambient");  // alone: no family
  // Two objects of one browse name: their Speed cannot be told apart by labels.
  for (int i = 0; i < 2; ++i) var(walk.object(plant, "Pump"), "Speed");
  // A root variable whose snake-cased name is taken by the labelled family, so it must become
  // temperature_2.
  walk.add(kNone, NodeId::makeString(1, "T"), "Temperature", NodeClass::Variable, dbl);

  std::string list = text(walk.w, true);
  using L = std::vector<std::pair<std::string, std::string>>;
  // Temperature occurs only under BoilerType objects, so its last label is named after that type;
  // Setpoint, found under two types, takes level3 instead.
  const L area1Boiler = {{"level1", "Plant"}, {"level2", "Area1"}, {"boiler", "Boiler1"}};
  const L area2Boiler = {{"level1", "Plant"}, {"level2", "Area2"}, {"boiler", "Boiler1"}};
  EXPECT_THAT(readLabelled(list),
              ::testing::ElementsAre(
                  Labelled{"ns=1;s=Plant#0.Ambient", "plant_ambient", {}},
                  Labelled{"ns=1;s=Boiler1#2.Setpoint",
                           "setpoint",
                           {{"level1", "Plant"}, {"level2", "Area1"}, {"level3", "Boiler1"}}},
                  Labelled{"ns=1;s=Boiler1#2.Temperature", "temperature", area1Boiler},
                  Labelled{"ns=1;s=Tank1#5.Setpoint",
                           "setpoint",
                           {{"level1", "Plant"}, {"level2", "Area1"}, {"level3", "Tank1"}}},
                  Labelled{"ns=1;s=Boiler1#8.Setpoint",
                           "setpoint",
                           {{"level1", "Plant"}, {"level2", "Area2"}, {"level3", "Boiler1"}}},
                  Labelled{"ns=1;s=Boiler1#8.Temperature", "temperature", area2Boiler},
                  Labelled{"ns=1;s=Tank1#11.Setpoint",
                           "setpoint",
                           {{"level1", "Plant"}, {"level2", "Area2"}, {"level3", "Tank1"}}},
                  Labelled{"ns=1;s=Pump#14.Speed", "plant_pump_speed", {}},
                  Labelled{"ns=1;s=Pump#16.Speed", "plant_pump_speed_2", {}},
                  Labelled{"ns=1;s=T", "temperature_2", {}}))
      << list;
  // The labelled list must also be readable by gantrel itself.
  EXPECT_FALSE(gantrel::decodeNodeList(list).error) << list;
}

}  // namespace
}  // namespace browse
