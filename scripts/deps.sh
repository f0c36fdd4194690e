#!/usr/bin/env bash
# Installs dependencies from Debian 12. Safe to run again: apt-get skips what
# is already installed.
#   scripts/deps.sh         everything: build, tests, benchmarks, packaging
#   scripts/deps.sh demo    only what scripts/demo.sh needs: the build of the
#                           binary alone, MariaDB and curl
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# What building the binary (without tests) takes.
build=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libmariadb-dev
  libyaml-cpp-dev libfmt-dev libutf8proc-dev
  zlib1g-dev libzstd-dev
  libssl-dev libcrypt-dev libre2-dev libsystemd-dev
)
# A throwaway database server and a client to look at the endpoint.
demo=(mariadb-server mariadb-client curl)

case "${1:-all}" in
  demo) packages=("${build[@]}" "${demo[@]}") ;;
  all)
    packages=(
      "${build[@]}" "${demo[@]}"
      libprotobuf-dev protobuf-compiler
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      prometheus prometheus-sql-exporter prometheus-mysqld-exporter
      apache2-utils
      wrk man-db bash-completion zsh python3 procps iproute2 psmisc
      chromium systemd
      debootstrap lintian clang-format clang-tidy-19
      linux-perf strace
    )
    ;;
  *)
    echo "deps.sh: unknown set $1 (demo, or nothing for everything)" >&2
    exit 1
    ;;
esac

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
