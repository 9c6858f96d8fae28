#!/usr/bin/env bash
# Builds the Debian package of the node from a Release build of its own (build-package/):
#   dist/pin-node_<version>_<arch>.deb
# The package holds /usr/bin/pin-node, the systemd unit /lib/systemd/system/pin-node.service
# and /usr/share/doc/pin-node/{config.toml.example,README.md}; dpkg-shlibdeps computes its
# dependencies on the runtime libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${PIN_PACKAGE_BUILD_DIR:-build-package}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$BUILD" --target pin-node -j "$(nproc)"
mkdir -p dist
cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/cpack" >/dev/null
deb=$(ls -t "$BUILD"/cpack/pin-node_*.deb | head -n 1)
cp "$deb" dist/
echo "built dist/$(basename "$deb")"
dpkg-deb --field "dist/$(basename "$deb")" Package Version Architecture Depends
