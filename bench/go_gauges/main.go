// The reference for gantrel's footprint: a Go exporter of N gauges with client_golang, the
// Prometheus Go client most exporters use, in the default registry (with its process and Go
// runtime collectors) behind promhttp.Handler, which gzips when asked to.
//
//	go_gauges -n 10000 -port 9700
//
// Gauges bulk_0 .. bulk_<n-1>, help "From OPC UA", values i. Built offline from Debian's
// packages by bench/memory.sh.
package main

import (
	"flag"
	"fmt"
	"log"
	"net/http"
	"strconv"

	"github.com/prometheus/client_golang/prometheus"
	"github.com/prometheus/client_golang/prometheus/promhttp"
)

func main() {
	n := flag.Int("n", 1000, "number of gauges")
	port := flag.Int("port", 9700, "port to serve /metrics on")
	flag.Parse()
	for i := 0; i < *n; i++ {
		g := prometheus.NewGauge(prometheus.GaugeOpts{Name: "bulk_" + strconv.Itoa(i), Help: "From OPC UA"})
		prometheus.MustRegister(g)
		g.Set(float64(i))
	}
	http.Handle("/metrics", promhttp.Handler())
	fmt.Println("ready")
	log.Fatal(http.ListenAndServe(fmt.Sprintf("127.0.0.1:%d", *port), nil))
}
