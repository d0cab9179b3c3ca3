// The walk and the browse services against a server double: every node once in path order
// whatever the server's limits and reference order, continuation points followed and released,
// requests within the stated limits, the supertypes of data types, the depth and -max-nodes, and
// the failures that end a walk.
#include "browse/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browse/node_list.h"
#include "tests/browse/fake_address_space.h"

namespace browse {
namespace {

using opcua::NodeClass;
using opcua::NodeId;
using opcua::testing::Request;
using opcua::testing::ScriptedSession;
using testing::FakeAddressSpace;
using testing::FakeNode;
using ::testing::HasSubstr;
using ::testing::Not;

// Added as Objects, with Plant as its first child.
const NodeId kObjects = NodeId::makeNumeric(0, 85);
const NodeId kBoilerType = NodeId::makeNumeric(1, 1001);
const NodeId kCelsius = NodeId::makeNumeric(1, 3001);

// Objects/Plant with two areas of boilers, a loop (Area1 organizes Plant), a node under both
// areas (Shared), a wide object of 7 variables and the variables gantrel cannot publish.
void buildPlant(FakeAddressSpace& s) {
  // Data types are nodes too, so an inverse Browse can climb from Celsius to Double.
  s.add(kObjects, "Objects");
  s.add(NodeId::makeNumeric(0, 11), "Double", NodeClass::DataType);
  s.add(NodeId::makeNumeric(0, 12), "String", NodeClass::DataType);
  s.add(kBoilerType, "BoilerType", NodeClass::ObjectType);
  // Celsius derives from Positive, which derives from Double.
  s.add(NodeId::makeNumeric(1, 3000), "Positive", NodeClass::DataType, NodeId::makeNumeric(0, 11));
  s.add(kCelsius, "Celsius", NodeClass::DataType, NodeId::makeNumeric(1, 3000));
  NodeId plant = s.child(kObjects, "Plant", "Plant").id;
  for (std::string area : {"Area1", "Area2"}) {
    NodeId a = s.child(plant, area, area).id;
    for (std::string boiler : {"Boiler1", "Boiler2"}) {
      // Boiler ids include the area, so each area's Boiler1 is a distinct node; each Temperature's
      // id extends its boiler's.
      FakeNode& b = s.child(a, area + "." + boiler, boiler);
      b.typeDefinition = kBoilerType;
      FakeNode& t = s.child(b.id, b.id.text + ".Temperature", "Temperature", NodeClass::Variable);
      t.dataType = kCelsius;
    }
  }
  // Area1 also organizes Plant, a loop that must not list Plant's variables twice.
  s.node(NodeId::makeString(1, "Area1")).children.push_back(plant);
  // Shared comes first among Area2's references and last among Area1's.
  FakeNode& shared = s.child(NodeId::makeString(1, "Area2"), "Shared", "Shared");
  std::vector<NodeId>& area2 = s.node(NodeId::makeString(1, "Area2")).children;
  // Shared was just appended last; the rotation moves it to the front of Area2's children.
  std::rotate(area2.begin(), area2.end() - 1, area2.end());
  s.node(NodeId::makeString(1, "Area1")).children.push_back(shared.id);
  s.child(shared.id, "Shared.Count", "Count", NodeClass::Variable);
  // Wide holds 10 variables: V0 to V6, then Name, Curve and Secret, which cannot be published.
  NodeId wide = s.child(plant, "Wide", "Wide").id;
  for (int i = 0; i < 7; ++i) {
    s.child(wide, "Wide." + std::to_string(i), "V" + std::to_string(i), NodeClass::Variable);
  }
  s.child(wide, "Wide.Name", "Name", NodeClass::Variable).dataType = NodeId::makeNumeric(0, 12);
  s.child(wide, "Wide.Curve", "Curve", NodeClass::Variable).valueRank = 1;
  s.child(wide, "Wide.Secret", "Secret", NodeClass::Variable).userAccessLevel = 0;
}

// walk starts as a failure, so an assertion that returns from walkOnce early leaves a failed
// result, not an empty walk.
struct Outcome {
  base::Result<WalkResult> walk = base::fail("not run");
  FakeAddressSpace space;
  std::vector<Request> requests;
};

// Walks the plant on a session whose server is `space`; `intercept` may answer a request itself.
void walkOnce(Outcome& run, const WalkOptions& options,
              std::function<std::optional<std::string>(const Request&)> intercept = {}) {
  ScriptedSession server([&](const Request& r) {
    if (intercept) {
      if (auto answer = intercept(r)) return *answer;
    }
    return run.space.answer(r);
  });
  {
    opcua::ClientConfig config;
    config.RequestTimeout = std::chrono::seconds(5);
    opcua::Client client(server.endpoint(), config);
    ASSERT_TRUE(client.connect());
    // Reads the server's stated limits before the walk; the Browser keeps them for the requests it
    // sends.
    opcua::Browser browser(client, opcua::operationLimits(client));
    run.walk = walk(browser, options, [](std::string_view) {});
    (void)client.close();
    server.join();
  }
  run.requests = server.requests();
}

std::string listOf(const WalkResult& w) {
  return nodeList(w, ListOptions{"opc.tcp://fake", "i=85", 10, false}).text;
}

TEST(Walk, ListsEachNodeOnceInPathOrderWhateverTheServersLimitsAndOrder) {
  Outcome plain;
  buildPlant(plain.space);
  walkOnce(plain, WalkOptions{});
  ASSERT_TRUE(plain.walk) << plain.walk.error().text();
  std::string want = listOf(*plain.walk);
  // Each published variable once, in path order; the node under both areas under Area1.
  std::vector<std::string> names;
  // Collects each metricName value; 12 is the length of "metricName: ".
  for (size_t at = want.find("metricName: "); at != std::string::npos;
       at = want.find("metricName: ", at + 1)) {
    names.push_back(want.substr(at + 12, want.find('\n', at) - at - 12));
  }
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "plant_area1_boiler1_temperature", "plant_area1_boiler2_temperature",
                         "plant_area1_shared_count", "plant_area2_boiler1_temperature",
                         "plant_area2_boiler2_temperature", "plant_wide_v0", "plant_wide_v1",
                         "plant_wide_v2", "plant_wide_v3", "plant_wide_v4", "plant_wide_v5",
                         "plant_wide_v6"));
  EXPECT_THAT(want, HasSubstr("# Plant/Area1/Boiler1/Temperature (Celsius)\n"));
  EXPECT_THAT(want, HasSubstr("# Plant/Wide/Name (String): not a number, ns=1;s=Wide.Name\n"));
  EXPECT_THAT(want, HasSubstr("# Plant/Wide/Curve ([]Double): not a scalar, ns=1;s=Wide.Curve\n"));
  EXPECT_THAT(want, HasSubstr("# Plant/Wide/Secret (Double): not readable, ns=1;s=Wide.Secret\n"));
  // 4 boiler temperatures + Shared's Count + Wide's 10; left-out variables count too.
  EXPECT_EQ(plain.walk->variables, 15u);
  // With no page size every Browse answers in full.
  EXPECT_EQ(plain.space.requests[opcua::BrowseNextRequest::kBinaryEncodingId], 0u);

  struct Case {
    const char* name;
    std::function<void(FakeAddressSpace&)> limits;
  } cases[] = {
      {"references in reverse order", [](FakeAddressSpace& s) { s.reverseOrder = true; }},
      {"two references per answer, stated operation limits",
       [](FakeAddressSpace& s) {
         s.referencesPerAnswer = 2;
         s.maxNodesPerBrowse = 2;
         s.maxNodesPerRead = 4;
       }},
      {"one continuation point per session",
       [](FakeAddressSpace& s) {
         // With one point per session, the client cannot hold a point for each of several nodes at
         // once.
         s.referencesPerAnswer = 2;
         s.maxContinuationPoints = 1;
       }},
      {"browse and read limits the server does not state",
       [](FakeAddressSpace& s) {
         // Requests above these are refused with BadTooManyOperations, though the server reads 0
         // as its limits.
         s.hiddenMaxNodesPerBrowse = 1;
         s.hiddenMaxNodesPerRead = 5;
       }},
  };
  for (const Case& c : cases) {
    Outcome run;
    buildPlant(run.space);
    c.limits(run.space);
    walkOnce(run, WalkOptions{});
    ASSERT_TRUE(run.walk) << c.name << ": " << run.walk.error().text();
    EXPECT_EQ(listOf(*run.walk), want) << c.name;
    EXPECT_EQ(run.space.heldContinuationPoints(), 0u) << c.name;
    // Each case sets only stated or only hidden limits, so their sum is the limit in force.
    if (run.space.maxNodesPerBrowse != 0 || run.space.hiddenMaxNodesPerBrowse != 0) {
      EXPECT_LE(run.space.largestBrowse,
                run.space.maxNodesPerBrowse + run.space.hiddenMaxNodesPerBrowse)
          << c.name;
      EXPECT_LE(run.space.largestRead, run.space.maxNodesPerRead + run.space.hiddenMaxNodesPerRead)
          << c.name;
    }
    if (run.space.referencesPerAnswer != 0) {
      EXPECT_GT(run.space.requests[opcua::BrowseNextRequest::kBinaryEncodingId], 0u) << c.name;
    }
    EXPECT_EQ(run.walk->requests, run.requests.size() - 1) << c.name;  // all but the limits
  }
}

TEST(Walk, StopsAtTheDepthAndAtMaxVariables) {
  Outcome shallow;
  buildPlant(shallow.space);
  WalkOptions three;
  three.depth = 3;
  walkOnce(shallow, three);
  ASSERT_TRUE(shallow.walk) << shallow.walk.error().text();
  EXPECT_EQ(shallow.walk->variables, 10u);  // Wide's; the boilers' are at depth 4
  // The depth limit ends the walk without a stop message.
  EXPECT_EQ(shallow.walk->stopped, "");

  Outcome capped;
  buildPlant(capped.space);
  WalkOptions twelve;
  twelve.maxVariables = 12;
  walkOnce(capped, twelve);
  ASSERT_TRUE(capped.walk) << capped.walk.error().text();
  EXPECT_EQ(capped.walk->variables, 12u);
  EXPECT_EQ(capped.walk->stopped, "stopped at 12 variables (-max-nodes)");
  std::string text = listOf(*capped.walk);
  EXPECT_THAT(text, HasSubstr("# Incomplete: the walk stopped at 12 variables (-max-nodes).\n"));
  // Level by level: Wide's ten, then the first two of the next level in path order.
  EXPECT_THAT(text, HasSubstr("plant_area1_boiler1_temperature"));
  EXPECT_THAT(text, HasSubstr("plant_area1_boiler2_temperature"));
  EXPECT_THAT(text, Not(HasSubstr("plant_area1_shared_count")));

  // 15 is every variable there is, so reaching the cap with nothing left is not reported as a
  // stop.
  Outcome exact;
  buildPlant(exact.space);
  WalkOptions fifteen;
  fifteen.maxVariables = 15;
  walkOnce(exact, fifteen);
  ASSERT_TRUE(exact.walk) << exact.walk.error().text();
  EXPECT_EQ(exact.walk->stopped, "");
}

// A failure ends the walk with an error that says why.
TEST(Walk, FailsOnARefusedBrowseAMissingRootAndALostConnection) {
  // Only Browse is refused; the Read of the operation limits still goes to the fake.
  auto refuse = [](const Request& r) -> std::optional<std::string> {
    if (r.typeId() != opcua::BrowseRequest::kBinaryEncodingId) return std::nullopt;
    return FakeAddressSpace::fault(r, opcua::status::BadServiceUnsupported);
  };
  int seen = 0;
  // The first three requests are answered; the fourth gets a transport ERR message with
  // BadTcpInternalError instead of a reply.
  auto lose = [&](const Request&) -> std::optional<std::string> {
    if (++seen < 4) return std::nullopt;
    return opcua::testing::frame("ERR", 'F',
                                 opcua::testing::le32(opcua::status::BadTcpInternalError) +
                                     opcua::testing::uaString("gone"));
  };
  WalkOptions nope;
  nope.root = NodeId::makeString(1, "Nope");
  struct Case {
    const char* name;
    WalkOptions options;
    std::function<std::optional<std::string>(const Request&)> intercept;
    std::string error;
  } cases[] = {
      {"Browse refused", WalkOptions{}, refuse, "StatusBadServiceUnsupported"},
      {"no such root", nope, nullptr,
       "the root ns=1;s=Nope cannot be browsed: The node id refers to a node that does not "
       "exist in the server address space. StatusBadNodeIDUnknown (0x80340000)"},
      {"connection lost", WalkOptions{}, lose, "BadTCPInternalError"},
  };
  for (const Case& c : cases) {
    Outcome run;
    buildPlant(run.space);
    walkOnce(run, c.options, c.intercept);
    ASSERT_FALSE(run.walk) << c.name;
    EXPECT_THAT(run.walk.error().text(), HasSubstr(c.error)) << c.name;
  }
}

// The browse service on its own: a sink that stops, and a BrowseNext that fails, leave no
// continuation point held on the server.
TEST(Browser, ReleasesTheContinuationPointsItGivesUp) {
  // Without failNext the sink stops at the second result; with it the first BrowseNext is refused
  // before reaching the fake.
  for (bool failNext : {false, true}) {
    FakeAddressSpace space;
    // Five children at two per answer leave each of A, B and C behind a continuation point after
    // the first Browse.
    space.referencesPerAnswer = 2;
    space.add(kObjects, "Objects");
    std::vector<opcua::BrowseDescription> nodes;
    for (std::string wide : {"A", "B", "C"}) {
      NodeId w = space.child(kObjects, wide, wide).id;
      for (int i = 0; i < 5; ++i) space.child(w, wide + std::to_string(i), wide);
      opcua::BrowseDescription d;
      d.nodeId = w;
      nodes.push_back(d);
    }
    bool failed = false;
    ScriptedSession server([&](const Request& r) {
      if (failNext && !failed && r.typeId() == opcua::BrowseNextRequest::kBinaryEncodingId) {
        failed = true;
        return FakeAddressSpace::fault(r, opcua::status::BadInternalError);
      }
      return space.answer(r);
    });
    size_t parts = 0;
    base::Result<void> r;
    {
      opcua::Client client(server.endpoint(), opcua::ClientConfig{});
      ASSERT_TRUE(client.connect());
      opcua::Browser browser(client, opcua::OperationLimits{});
      // Stops at the second result, or (where BrowseNext fails) takes everything.
      r = browser.browse(nodes,
                         [&](size_t, opcua::BrowseResult&) { return ++parts < 2 || failNext; });
      (void)client.close();
      server.join();
    }
    // A sink that stops ends the browse successfully, while a refused BrowseNext makes it fail.
    EXPECT_EQ(bool(r), !failNext) << failNext;
    EXPECT_EQ(space.heldContinuationPoints(), 0u) << failNext;
    // In both runs the three points from the first Browse are still held on the fake, so each must
    // be released.
    EXPECT_EQ(space.released, 3u) << failNext;
  }
}

}  // namespace
}  // namespace browse
