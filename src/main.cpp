// gantrel: serves the values of OPC UA nodes as Prometheus gauges.
#include "lib/base/log.h"

int main() {
  base::log("Starting up.");
  return 0;
}
