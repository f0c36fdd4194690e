#!/usr/bin/env bash
# The example scrape configuration loads in Prometheus's own checker where it
# ships, as the file itself says to check it: beside the alert rules it names.
set -euo pipefail
examples=$1
promtool check config "$examples/prometheus.yml"
