#!/usr/bin/env bash
# The example scrape configuration loads in Prometheus's own checker, with the
# alert rules under the name it gives them.
set -euo pipefail
examples=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$examples/prometheus.yml" "$dir/prometheus.yml"
cp "$examples/alerts.yml" "$dir/tablerow-alerts.yml"
promtool check config "$dir/prometheus.yml"
