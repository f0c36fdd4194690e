#!/usr/bin/env bash
# Installs every build, test, benchmark and run dependency from Debian 12.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential g++ cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libmariadb-dev
  libyaml-cpp-dev libfmt-dev libutf8proc-dev
  zlib1g-dev libzstd-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client
  prometheus prometheus-sql-exporter prometheus-mysqld-exporter
  libssl-dev libcrypt-dev apache2-utils libre2-dev libsystemd-dev
  wrk man-db bash-completion zsh python3 procps iproute2 psmisc
  chromium systemd
  debootstrap lintian clang-format
  linux-perf strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Daemons from these packages must not start on their own: our scripts run
  # private instances on loopback ports instead.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi
