#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already installed are skipped. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc python3-grpcio
  libtomlplusplus-dev libspdlog-dev libfmt-dev libssl-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev
  curl wrk nginx-light
  # promtool and the Prometheus server check the metrics; dpkg-dev's dpkg-shlibdeps computes
  # the Debian package's dependencies; the sqlite3 command runs the journal's recovery (README);
  # the openssl command makes the certificates of the TLS tests and of run.sh's TLS demo.
  prometheus dpkg-dev sqlite3 openssl
)
if [[ "${PIN_SETUP_FUZZ:-0}" == 1 ]]; then PACKAGES+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
