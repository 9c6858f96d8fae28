#!/usr/bin/env bash
# Packs the pin-node of a build tree with CPack (no compile), unpacks the .deb with dpkg-deb
# into a temporary root and checks its files, its control fields and the unpacked binary.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d /tmp/package_test_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
deb="$work/out/pin-node_${version}_${arch}.deb"
[[ -f $deb ]] || { ls -l "$work/out" >&2; fail "no $deb"; }

# Files: exactly these (and the folders that hold them).
dpkg-deb --contents "$deb" >"$work/contents"
awk '{print $NF}' "$work/contents" | grep -v '/$' | sort >"$work/files"
cat >"$work/expected" <<LIST
./lib/systemd/system/pin-node.service
./usr/bin/pin-node
./usr/share/doc/pin-node/README.md
./usr/share/doc/pin-node/config.toml.example
LIST
diff -u "$work/expected" "$work/files" || fail "unexpected file list"
grep -q -- '^-rwxr-xr-x root/root .* ./usr/bin/pin-node$' "$work/contents" ||
  fail "pin-node is not an executable owned by root"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == pin-node ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Description) == *pinning* ]] || fail "Description: $(field Description)"
depends=$(field Depends)
# Computed by dpkg-shlibdeps from the libraries the binary links.
for lib in 'libc6 (>= ' 'libstdc++6 (>= ' 'libgrpc++1.51' 'libprotobuf32' 'libtomlplusplus3'; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" >"$work/control.tar"
scripts=$(tar -tf "$work/control.tar" | grep -E '^\./(postinst|prerm|postrm)$' | sort | tr '\n' ' ')
[[ $scripts == "./postinst ./postrm ./prerm " ]] || fail "maintainer scripts: $scripts"

# The unpacked binary runs.
dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/pin-node" --version)
[[ $out == "pin-node $version" ]] || fail "--version printed: $out"
echo "package ok: $(basename "$deb"), Depends: $depends"
