// The node list gantrel-browse writes: from a walk, a YAML document that gantrel reads as it is.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "browse/walk.h"

namespace browse {

struct ListOptions {
  std::string endpoint;  // named in the heading comment
  std::string root;      // the root's node id text, likewise
  int64_t depth = 10;
  // Variables of the same browse name at the same depth become one metric with a label per
  // level above them (gantrel's `labels`).
  bool labels = false;
};

// The node list of a walk, in path order (the browse names from the root, then the node ids):
// an entry for each Variable gantrel can publish (a scalar of a numeric data type or Boolean,
// readable, with a node id text gantrel matches), each after a comment with its display path
// and data type; a comment line for each other Variable, with its type and why it is left out,
// and for each node the server refused to browse. metricName is the snake_case browse path
// made unique (reservedMetricNames() included). The heading comment names the endpoint, root
// and depth, the counts and why the walk stopped early, if it did.
struct NodeList {
  std::string text;
  size_t listed = 0;  // entries
};
NodeList nodeList(const WalkResult& walk, const ListOptions& options);

// A YAML scalar for the text: plain where YAML 1.1 reads it back as that same text, else in
// double quotes with escapes. The text must be valid UTF-8.
std::string yamlScalar(std::string_view text);

// The text in double quotes: \" and \\ escaped, and every character that YAML does not take as
// it is in a scalar (controls, line breaks, U+FEFF, U+FFFE, U+FFFF) written as an escape. The
// text must be valid UTF-8.
std::string yamlQuoted(std::string_view text);

}  // namespace browse
