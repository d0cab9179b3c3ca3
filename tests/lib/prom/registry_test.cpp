/*
 * Tests Registry: name and label checks on every registration path, refusals that leave nothing
 * behind, the order of a gather, and the merging of collector output. It also covers scrapes
 * running while families are registered, and totals of Gauge, Counter and CounterVec under
 * concurrent updates. Scrapes are checked through the text exposition format: text encodes a
 * Gathered, or gathers a registry first, and names pulls the family names out of the "# TYPE"
 * lines in order. FixedCollector, Rogue and Named are collectors whose output each test controls,
 * including one that fails and ones that emit families they never described.
 */
#include "lib/prom/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/text.h"
#include "lib/prom/exposition.h"
#include "lib/prom/process_collector.h"

namespace prom {
namespace {

// Renders gathered families in the text exposition format, for exact comparisons and for names.
std::string text(const Gathered& g) {
  std::string out;
  encode(g, Format::Text, out);
  return out;
}

// A failing gather is recorded as a test failure but still returns the text of whatever g holds.
std::string text(const Registry& r) {
  Gathered g;
  auto ok = r.gather(g);
  EXPECT_TRUE(ok) << ok.error().text();
  return text(g);
}

// The families a scrape writes, in order.
std::vector<std::string> names(const Gathered& g) {
  std::vector<std::string> out;
  std::string body = text(g);
  // After each "# TYPE " marker the 7 marker characters are skipped and the name runs to the next
  // blank, e.g. "# TYPE a gauge" yields "a".
  for (size_t at = 0; (at = body.find("# TYPE ", at)) != std::string::npos;) {
    at += 7;
    out.push_back(body.substr(at, body.find(' ', at) - at));
  }
  return out;
}

TEST(Registry, RefusesInvalidDuplicateAndClashingNames) {
  Registry r;
  // The process collector takes the process_ names, so later rows test clashes with a collector as
  // well as with the registry's own metrics.
  ASSERT_TRUE(r.addCollector(std::make_unique<ProcessCollector>()));
  ASSERT_TRUE(r.addGauge("taken", "h"));
  ASSERT_TRUE(r.addCounterVec("by_code_total", "By code.", "code"));
  // Rows run in order against one registry, so a name accepted in one row, such as "_x", stays
  // taken for the rows after it.
  const struct {
    const char* kind;  // "gauge", "counter" or a label name for a counter vector
    std::string name;
    std::string help;
    std::string error;  // empty: accepted
  } cases[] = {
      {"gauge", "", "h", "\"\" is not a valid metric name"},
      {"gauge", "1abc", "h", "\"1abc\" is not a valid metric name"},
      {"gauge", "a-b", "h", "\"a-b\" is not a valid metric name"},
      {"counter", "a b", "h", "\"a b\" is not a valid metric name"},
      {"gauge", "caf\xc3\xa9", "h", "\"café\" is not a valid metric name"},
      {"gauge", "a:b_C9", "h", ""},
      {"gauge", "_x", "h", ""},
      {"counter", ":x", "h", ""},
      {"gauge", "taken", "h", "duplicate registration of metric \"taken\""},
      {"counter", "taken", "h", "duplicate registration of metric \"taken\""},
      {"gauge", "taken", "other",
       "metric \"taken\" is already registered with a different help text or label names"},
      {"gauge", "process_open_fds", "From OPC UA",
       "metric \"process_open_fds\" is already registered with a different help text or label "
       "names"},
      {"gauge", "process_open_fds", "Number of open file descriptors.",
       "duplicate registration of metric \"process_open_fds\""},
      {"code", "by_code_total", "By code.", "duplicate registration of metric \"by_code_total\""},
      {"gauge", "by_code_total", "By code.",
       "metric \"by_code_total\" is already registered with a different help text or label "
       "names"},
      {"other", "taken", "h",
       "metric \"taken\" is already registered with a different help text or label names"},
      {"__x", "vec_total", "h", "metric \"vec_total\": \"__x\" is not a valid label name"},
      {"1x", "vec_total", "h", "metric \"vec_total\": \"1x\" is not a valid label name"},
      {"a:b", "vec_total", "h", "metric \"vec_total\": \"a:b\" is not a valid label name"},
  };
  // Each add call returns a result that holds the new metric; only its error matters here, so it
  // is turned into a Result<void>.
  for (const auto& c : cases) {
    std::string kind = c.kind;
    base::Result<void> got;
    if (kind == "gauge") {
      auto g = r.addGauge(c.name, c.help);
      if (!g) got = base::fail(g.error());
    } else if (kind == "counter") {
      auto g = r.addCounter(c.name, c.help);
      if (!g) got = base::fail(g.error());
    } else {
      auto g = r.addCounterVec(c.name, c.help, kind);
      if (!g) got = base::fail(g.error());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      // ASSERT stops the test: a wrongly accepted name would change what later rows and the final
      // gather see.
      ASSERT_FALSE(got) << c.name << " was accepted";
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // The refused ones left no trace: only the accepted names and the original ones are gathered.
  Gathered g;
  ASSERT_TRUE(r.gather(g));
  // by_code_total is missing from this list because it has no series yet, and families without
  // series are dropped from a scrape.
  for (const std::string& n : names(g)) {
    EXPECT_TRUE(n == ":x" || n == "_x" || n == "a:b_C9" || n == "taken" ||
                n.starts_with("process_"))
        << n;
  }
}

TEST(Registry, RefusesACollectorWhoseNamesAreTaken) {
  Registry r;
  ASSERT_TRUE(r.addGauge("process_max_fds", "mine"));
  // The collector's descriptions are checked before any of its families are added, so one clash
  // refuses the whole collector.
  auto ok = r.addCollector(std::make_unique<ProcessCollector>());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(),
            "metric \"process_max_fds\" is already registered with a different help text or "
            "label names");
  // None of its families was registered.
  EXPECT_TRUE(r.addGauge("process_open_fds", "Number of open file descriptors."));
}

// Returns a fixed list of families, or fails with "sensor offline" on every collect when fail is
// set; its descriptions carry name and help but no label names.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<MetricFamily> families, bool fail = false)
      : families_(std::move(families)), fail_(fail) {}
  std::vector<Desc> describe() const override {
    std::vector<Desc> d;
    for (const auto& f : families_) d.push_back({f.name, f.help, {}});
    return d;
  }
  base::Result<void> collect(std::vector<MetricFamily>& out) const override {
    if (fail_) return base::fail("sensor offline");
    // Appends to out and leaves anything already in it.
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<MetricFamily> families_;
  bool fail_;
};

TEST(Registry, GathersInByteOrderAndDropsEmptyFamilies) {
  Registry r;
  ASSERT_TRUE(r.addGauge("b", "h"));
  ASSERT_TRUE(r.addGauge("a", "h"));
  ASSERT_TRUE(r.addGauge("B", "h"));
  ASSERT_TRUE(r.addCounterVec("empty_total", "h", "x"));
  // addCounterVec returns a result wrapping a pointer, so two dereferences reach the vector
  // itself.
  CounterVec& v = **r.addCounterVec("_vec", "h", "x");
  // Each with() call creates a series at zero; the label values are given out of order so the sort
  // is visible.
  for (const char* value : {"b", "a", "9", "10", "B"}) v.with(value);
  Metric m1{{{"z", "2"}}, 1}, m2{{{"z", "10"}}, 2};
  ASSERT_TRUE(r.addCollector(std::make_unique<FixedCollector>(std::vector<MetricFamily>{
      {"ab", "h", MetricType::Gauge, {m1, m2}}, {"c_empty", "h", MetricType::Gauge, {}}})));
  Gathered g;
  ASSERT_TRUE(r.gather(g));
  // Names sort by bytes, so "B" (0x42) and "_" (0x5F) come before lowercase letters. empty_total
  // and c_empty have no series and are dropped, and the collector's "ab" lands between "a" and
  // "b".
  EXPECT_EQ(names(g), (std::vector<std::string>{"B", "_vec", "a", "ab", "b"}));
  std::string body = text(g);
  // Label values also sort by bytes, not by number: "10" comes before "9", and digits and
  // uppercase come before lowercase.
  EXPECT_NE(body.find("_vec{x=\"10\"} 0\n_vec{x=\"9\"} 0\n_vec{x=\"B\"} 0\n"
                      "_vec{x=\"a\"} 0\n_vec{x=\"b\"} 0\n"),
            std::string::npos)
      << body;
  // A collector's metrics are sorted as well: z="10" is printed first although m1 was given first.
  EXPECT_NE(body.find("ab{z=\"10\"} 2\nab{z=\"2\"} 1\n"), std::string::npos) << body;
}

TEST(Registry, ScrapesSeeLaterRegistrationsAndEarlierOnesStayReadable) {
  Registry r;
  (*r.addGauge("m", "h"))->set(2);
  Gathered before;
  ASSERT_TRUE(r.gather(before));
  (*r.addGauge("a", "first"))->set(1);
  (*r.addCounterVec("z_total", "h", "k"))->with("x").inc();
  Gathered after;
  ASSERT_TRUE(r.gather(after));
  EXPECT_EQ(text(after),
            "# HELP a first\n# TYPE a gauge\na 1\n"
            "# HELP m h\n# TYPE m gauge\nm 2\n"
            "# HELP z_total h\n# TYPE z_total counter\nz_total{k=\"x\"} 1\n");
  // The earlier Gathered still renders its single family, so registrations made after it neither
  // show up in it nor spoil what it holds.
  EXPECT_EQ(text(before), "# HELP m h\n# TYPE m gauge\nm 2\n");
}

// Scrapes on other threads while families are registered one by one: each scrape holds the
// families registered by its gather, and no fewer than the scrape before it.
TEST(Registry, ScrapesRunWhileFamiliesAreRegistered) {
  Registry r;
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    scrapers.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        std::vector<std::string> n;
        {
          Gathered g;
          if (!r.gather(g)) ++failures;
          n = names(g);
        }
        // Within one thread, each scrape must list at least as many names as the one before it, in
        // sorted order; any shrink or disorder counts as a failure.
        if (n.size() < last || !std::is_sorted(n.begin(), n.end())) ++failures;
        last = n.size();
      }
    });
  }
  // Each family has label k and two series, a and b; the scrapers keep running until all 300 are
  // added.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(r.addGauges({{"g" + std::to_string(i), "h", {"k"}, {{"a"}, {"b"}}}}));
  }
  done = true;
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(failures, 0);
  // A final gather, made after the threads have finished, must see exactly the 300 families.
  EXPECT_EQ(names([&] {
              Gathered g;
              EXPECT_TRUE(r.gather(g));
              return g;
            }())
                .size(),
            300u);
}

// A table of gauge families against a registry that holds "taken" (label "k") and a collector's
// "coll": each row is accepted, or refused with its error and without a trace.
TEST(Registry, ChecksGaugeFamiliesAndTheirLabels) {
  // Label names are given per family and label values per sample. The duplicate-sample message
  // lists labels sorted by name, so the names z, a give {a="2",z="1"}, and invalid UTF-8 in a
  // value is quoted with \x escapes.
  const struct {
    std::string name;
    std::vector<std::string> labelNames;
    std::vector<std::vector<std::string>> samples;
    std::string error;  // empty: accepted
  } cases[] = {
      {"boiler_t", {"line", "boiler"}, {{"1", "1"}, {"1", "2"}, {"2", "1"}}, ""},
      {"any_text", {"v"}, {{""}, {"caf\xc3\xa9 \"\\\n"}, {"\xf0\x9f\x94\xa5"}}, ""},
      {"plain", {}, {{}}, ""},
      {"b", {"__x"}, {{"1"}}, "metric \"b\": \"__x\" is not a valid label name"},
      {"b", {"1x"}, {{"1"}}, "metric \"b\": \"1x\" is not a valid label name"},
      {"b", {"a-b"}, {{"1"}}, "metric \"b\": \"a-b\" is not a valid label name"},
      {"b", {"a:b"}, {{"1"}}, "metric \"b\": \"a:b\" is not a valid label name"},
      {"b", {""}, {{"1"}}, "metric \"b\": \"\" is not a valid label name"},
      {"b", {"a", "b", "a"}, {{"1", "2", "3"}}, "metric \"b\": label \"a\" is given twice"},
      {"b", {"a", "b"}, {{"1"}}, "metric \"b\": a sample has 1 label values for 2 labels"},
      {"b",
       {"z", "a"},
       {{"1", "2"}, {"1", "3"}, {"1", "2"}},
       "metric \"b\" has two samples with the labels {a=\"2\",z=\"1\"}"},
      {"b", {}, {{}, {}}, "metric \"b\" has two samples without labels"},
      {"b", {"a"}, {}, "metric \"b\" has no samples"},
      {"b", {"a"}, {{"\xff"}}, "metric \"b\": label value \"\\xff\" is not valid UTF-8"},
      {"b", {"a"}, {{"\xc0\xaf"}}, "metric \"b\": label value \"\\xc0\\xaf\" is not valid UTF-8"},
      {"b",
       {"a"},
       {{"\xed\xa0\x80"}},
       "metric \"b\": label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},
      {"b", {"a"}, {{"x\xe2\x82"}}, "metric \"b\": label value \"x\\xe2\\x82\" is not valid UTF-8"},
      {"b-c", {"a"}, {{"1"}}, "\"b-c\" is not a valid metric name"},
      {"taken", {"k"}, {{"2"}}, "duplicate registration of metric \"taken\""},
      {"taken",
       {"j"},
       {{"2"}},
       "metric \"taken\" is already registered with a different help text or label names"},
      {"coll",
       {"k"},
       {{"2"}},
       "metric \"coll\" is already registered with a different help text or label names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + testing::PrintToString(c.samples));
    // Each row gets a fresh registry, so rows never affect one another; before records the scrape
    // so a refusal can be checked to leave it unchanged.
    Registry r;
    // Because "taken" carries label k, a family of that name with label k is a duplicate, while
    // label j is a mismatch.
    ASSERT_TRUE(r.addGauges({{"taken", "h", {"k"}, {{"1"}}}}));
    ASSERT_TRUE(r.addCollector(std::make_unique<FixedCollector>(
        std::vector<MetricFamily>{{"coll", "h", MetricType::Gauge, {Metric{{}, 1}}}})));
    std::string before = text(r);
    auto got = r.addGauges({{c.name, "h", c.labelNames, c.samples}});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // One gauge is returned per sample.
      EXPECT_EQ(got->size(), c.samples.size());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(text(r), before);
  }
}

// A batch is registered whole or not at all, and hands its gauges out in the order given,
// whatever the order of the names, lying in one array.
TEST(Registry, AddGaugesTakesABatchWholeAndReturnsItsGaugesInOrder) {
  Registry r;
  // The third entry reuses "fine" with other help, so the whole batch is refused, also_fine
  // included, as the empty scrape shows.
  auto refused = r.addGauges(
      {{"fine", "h", {}, {{}}}, {"also_fine", "h", {}, {{}}}, {"fine", "other", {}, {{}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "metric \"fine\" is already registered with a different help text or label names");
  EXPECT_EQ(text(r), "");
  // Two identical entries in one batch count as a duplicate, not as a mismatch.
  auto again = r.addGauges({{"x", "h", {}, {{}}}, {"x", "h", {}, {{}}}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "duplicate registration of metric \"x\"");

  // Four samples in all come back in the order given: zz b, zz a, aa, mm.
  auto gauges = r.addGauges(
      {{"zz", "Z.", {"s"}, {{"b"}, {"a"}}}, {"aa", "A.", {}, {{}}}, {"mm", "M.", {"s"}, {{"c"}}}});
  ASSERT_TRUE(gauges);
  ASSERT_EQ(gauges->size(), 4u);
  Gauge* lowest = *std::min_element(gauges->begin(), gauges->end());
  // Every pointer lies within four elements of the lowest, which holds when the four gauges share
  // one contiguous array.
  for (Gauge* g : *gauges) EXPECT_LT(g - lowest, 4) << "not in one array";
  // Setting gauge i to i exposes the order: aa gets 2 and mm gets 3, and zz's series are printed
  // in their given order, b before a.
  for (size_t i = 0; i < gauges->size(); ++i) (*gauges)[i]->set(static_cast<double>(i));
  EXPECT_EQ(text(r),
            "# HELP aa A.\n# TYPE aa gauge\naa 2\n"
            "# HELP mm M.\n# TYPE mm gauge\nmm{s=\"c\"} 3\n"
            "# HELP zz Z.\n# TYPE zz gauge\nzz{s=\"b\"} 0\nzz{s=\"a\"} 1\n");
  // "fine" appeared only in the refused batch, so the name is still free.
  EXPECT_TRUE(r.addGauge("fine", "h"));

  // A name is taken by a gauge family or a collector's family, refused or not.
  ASSERT_TRUE(r.addCounter("counted", "h"));
  for (const char* name : {"aa", "zz", "fine", "counted"}) EXPECT_TRUE(r.registered(name)) << name;
  // also_fine and x appeared only in refused batches, and "a" was never offered.
  for (const char* name : {"also_fine", "x", "a"}) EXPECT_FALSE(r.registered(name)) << name;
}

TEST(Registry, GatherFailsOnACollectorErrorOrARepeatedFamily) {
  Registry failing;
  ASSERT_TRUE(failing.addGauge("g", "h"));
  ASSERT_TRUE(failing.addCollector(std::make_unique<FixedCollector>(
      std::vector<MetricFamily>{{"x", "h", MetricType::Gauge, {Metric{{}, 1}}}}, true)));
  Gathered g;
  auto ok = failing.gather(g);
  ASSERT_FALSE(ok);
  // A collector error stops the gather, and its text is passed on unchanged.
  EXPECT_EQ(ok.error().text(), "sensor offline");

  // A collector that produces a family it did not describe, under a name already in use.
  class Rogue : public Collector {
    // Rogue describes nothing, so addCollector finds no clash; the clash with "g" only shows when
    // gather merges its output.
    std::vector<Desc> describe() const override { return {}; }
    base::Result<void> collect(std::vector<MetricFamily>& out) const override {
      out.push_back({"g", "h", MetricType::Gauge, {Metric{{}, 1}}});
      return {};
    }
  };
  Registry repeated;
  ASSERT_TRUE(repeated.addGauge("g", "h"));
  ASSERT_TRUE(repeated.addCollector(std::make_unique<Rogue>()));
  ok = repeated.gather(g);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "metric family \"g\" was gathered more than once");
}

TEST(Registry, MergesCollectedFamiliesIntoTheOrderAndRefusesRepeatedNames) {
  const struct {
    std::vector<std::string> collected;  // names of collected families; "name-" has no metrics
    std::vector<std::string> gathered;   // empty: the gather fails on the name in error
    std::string error;
  } cases[] = {
      {{"a", "c", "g"}, {"a", "b", "c", "d", "f", "g"}, ""},
      {{"g", "c", "a"}, {"a", "b", "c", "d", "f", "g"}, ""},
      {{"c", "d-"}, {"b", "c", "d", "f"}, ""},
      {{"e_total"}, {"b", "d", "e_total", "f"}, ""},  // the registry's e_total has no series
      {{"d"}, {}, "d"},
      {{"a", "f"}, {}, "f"},
      {{"x", "b2", "x"}, {}, "x"},
      {{"0", "0"}, {}, "0"},
  };
  // Every row starts from gauges b, d and f and the series-less counter vector e_total, then adds
  // a Named collector.
  for (const auto& c : cases) {
    Registry r;
    for (const char* n : {"f", "b", "d"}) ASSERT_TRUE(r.addGauge(n, "h"));
    ASSERT_TRUE(r.addCounterVec("e_total", "h", "k"));
    class Named : public Collector {
     public:
      explicit Named(std::vector<std::string> names) : names_(std::move(names)) {}
      std::vector<Desc> describe() const override { return {}; }
      base::Result<void> collect(std::vector<MetricFamily>& out) const override {
        for (const std::string& n : names_) {
          bool empty = n.ends_with('-');
          // A trailing '-' is stripped from the name and leaves that family without metrics.
          out.push_back({empty ? n.substr(0, n.size() - 1) : n, "h", MetricType::Gauge, {}});
          if (!empty) out.back().metrics.push_back({{}, 1});
        }
        return {};
      }

     private:
      std::vector<std::string> names_;
    };
    ASSERT_TRUE(r.addCollector(std::make_unique<Named>(c.collected)));
    Gathered g;
    // A name repeated between registry and collector, or within the collector, fails the gather
    // only when both families have metrics: an empty collected "d" and the series-less e_total
    // pass.
    auto ok = r.gather(g);
    std::string label = ::testing::PrintToString(c.collected);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << label << ": " << ok.error().text();
      // Collected families are merged into byte order, whatever order the collector emits them in.
      EXPECT_EQ(names(g), c.gathered) << label;
    } else {
      ASSERT_FALSE(ok) << label;
      EXPECT_EQ(ok.error().text(), "metric family \"" + c.error + "\" was gathered more than once")
          << label;
    }
  }
}

TEST(Registry, ManyFamiliesKeepTheirNamesValuesAndRefusals) {
  // Enough families, and long enough names, to fill several blocks of every internal store and
  // to grow the name index several times.
  struct Want {
    std::string name;
    std::string help;
    MetricType type;
    double value;
    bool operator<(const Want& o) const { return name < o.name; }
  };
  Registry r;
  std::vector<Want> want;
  for (int i = 0; i < 5000; ++i) {
    // Names vary in length through i % 97 x's and stay unique through the trailing number, e.g. i
    // = 100 gives "m" plus 3 x's plus "100".
    std::string name = "m" + std::string(static_cast<size_t>(i % 97), 'x') + std::to_string(i);
    if (i == 1234) name += std::string(40000, 'y');  // longer than a block of names
    // Every third family is a counter with one of five help texts; the rest are gauges with
    // negative values, so both kinds and both signs reach the output.
    if (i % 3 == 0) {
      want.push_back({name, "counts " + std::to_string(i % 5), MetricType::Counter, i + 1.0});
      (*r.addCounter(name, want.back().help))->add(want.back().value);
    } else {
      want.push_back({name, "h", MetricType::Gauge, -i - 1.0});
      (*r.addGauge(name, "h"))->set(want.back().value);
    }
  }
  for (const Want& w : want) {
    // The same name with the same help is a duplicate even when the existing family is a counter
    // and the new one a gauge.
    auto again = r.addGauge(w.name, w.help);
    ASSERT_FALSE(again) << w.name.substr(0, 100);
    EXPECT_EQ(again.error().text(), "duplicate registration of metric " + base::quote(w.name))
        << w.name.substr(0, 100);
  }
  // "m" is a prefix of every other name yet is still free.
  ASSERT_TRUE(r.addGauge("m", "h"));
  want.push_back({"m", "h", MetricType::Gauge, 0});
  // std::string's operator< compares like the registry's byte order, so the sorted list matches
  // the scrape.
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const Want& w : want) {
    bool counter = w.type == MetricType::Counter;
    expected += "# HELP " + w.name + " " + w.help + "\n# TYPE " + w.name +
                (counter ? " counter\n" : " gauge\n") + w.name + " " + base::formatFloat(w.value) +
                "\n";
  }
  EXPECT_TRUE(text(r) == expected);
}

TEST(Metrics, SetAddAndCountAcrossThreads) {
  Registry r;
  // Two dereferences unwrap the result and its pointer.
  Gauge& g = **r.addGauge("g", "h");
  Counter& c = **r.addCounter("c_total", "h");
  CounterVec& v = **r.addCounterVec("v_total", "h", "k");
  g.set(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Each iteration nets +0.5, so four threads of 10000 iterations give 5 + 20000 = 20005.
        g.add(1);
        g.add(-0.5);
        c.inc();
        // Alternating label values give each series 5000 adds of 2 per thread: 4 × 5000 × 2 =
        // 40000 for "odd".
        v.with(i % 2 ? "odd" : "even").add(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.value(), 5 + 4 * 10000 * 0.5);
  EXPECT_EQ(c.value(), 40000);
  EXPECT_EQ(v.with("odd").value(), 40000);
  // with() hands back the same series object for the same label value.
  EXPECT_EQ(&v.with("odd"), &v.with("odd"));
  c.add(-3);  // a counter never goes down
  EXPECT_EQ(c.value(), 40000);
}

// defaultRegistry returns one shared instance that already holds the process families, so it
// refuses a clashing gauge.
TEST(DefaultRegistry, HoldsTheProcessMetrics) {
  Gathered g;
  ASSERT_TRUE(defaultRegistry().gather(g));
  std::vector<std::string> n = names(g);
  EXPECT_NE(std::find(n.begin(), n.end(), "process_cpu_seconds_total"), n.end());
  EXPECT_EQ(&defaultRegistry(), &defaultRegistry());
  auto clash = defaultRegistry().addGauge("process_resident_memory_bytes", "From OPC UA");
  EXPECT_FALSE(clash);
}

}  // namespace
}  // namespace prom
