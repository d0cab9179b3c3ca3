// The reference for gantrel's footprint: a Go exporter of N gauges with client_golang, the
// Prometheus Go client most exporters use, in the default registry (with its process and Go
// runtime collectors) behind promhttp.Handler, which gzips when asked to.
//
//	go_gauges -n 10000 -port 9700
//	go_gauges -n 10000 -family-size 10 -port 9700
//
// Gauges bulk_0 .. bulk_<n-1>, help "From OPC UA", values i. With -family-size K above 1, the
// same n gauges as families bulk_0 .. of K samples each (a GaugeVec), sample j of family f
// labelled line="<f>", unit="<j>", value f*K+j. Built offline from Debian's packages by
// bench/memory.py.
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
	size := flag.Int("family-size", 1, "gauges per family (above 1: labelled)")
	port := flag.Int("port", 9700, "port to serve /metrics on")
	flag.Parse()
	if *size <= 1 {
		for i := 0; i < *n; i++ {
			g := prometheus.NewGauge(prometheus.GaugeOpts{Name: "bulk_" + strconv.Itoa(i), Help: "From OPC UA"})
			prometheus.MustRegister(g)
			g.Set(float64(i))
		}
	} else {
		for f := 0; f*(*size) < *n; f++ {
			vec := prometheus.NewGaugeVec(prometheus.GaugeOpts{Name: "bulk_" + strconv.Itoa(f), Help: "From OPC UA"},
				[]string{"line", "unit"})
			prometheus.MustRegister(vec)
			for j := 0; j < *size && f*(*size)+j < *n; j++ {
				vec.WithLabelValues(strconv.Itoa(f), strconv.Itoa(j)).Set(float64(f*(*size) + j))
			}
		}
	}
	http.Handle("/metrics", promhttp.Handler())
	fmt.Println("ready")
	log.Fatal(http.ListenAndServe(fmt.Sprintf("127.0.0.1:%d", *port), nil))
}
