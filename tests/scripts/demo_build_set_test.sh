#!/usr/bin/env bash
# scripts/demo.sh on a machine that has nothing installed (fake dpkg-query, sudo, apt-get and cmake,
# and a PATH without npm or node): its install step asks for what building yav takes and none of
# the tests' packages, then it configures and builds with JOBS jobs, showing the build's output.
# install-deps.sh without --build still asks for everything the tests take.
# Usage: demo_build_set_test.sh <source tree>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Only the ordinary tools the two scripts use, so that an npm or node of this machine is not seen.
for tool in bash sh env dirname grep id cat nproc mkdir mktemp rm sed seq sleep; do
  ln -s "$(command -v "$tool")" "$tmp/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
printf '#!/bin/sh\necho "$*" >>"%s/apt"\n' "$tmp" >"$tmp/bin/apt-get"
# The build fails, with a compiler's error on standard error, as a broken tree's would.
cat >"$tmp/bin/cmake" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/cmake"
case "\$1" in
  --build) echo "[1/9] Building CXX object yav.cpp.o"; echo "yav.cpp:1:1: error: expected unqualified-id" >&2; exit 1 ;;
esac
EOF
chmod +x "$tmp/bin/"*
fail() { echo "FAIL: $*" >&2; exit 1; }

if out=$(PATH="$tmp/bin" BUILD_ROOT="$tmp/build" JOBS=3 bash "$src/scripts/demo.sh" 2>&1); then
  fail "the demo went on past a failed build: $out"
fi
install=$(grep " install " "$tmp/apt" || true)
[ -n "$install" ] || fail "the demo installed nothing: $out"
for p in cmake ninja-build g++ git libsqlite3-dev nlohmann-json3-dev libfmt-dev lld; do
  grep -qw -- "$p" <<<"$install" || fail "the demo's install lacks $p: $install"
done
for p in wine mingw libclang-rt npm node gtest googletest; do
  ! grep -q -- "$p" <<<"$install" || fail "the demo's install names $p: $install"
done
grep -q "^-S $src -B $tmp/build/linux -G Ninja" "$tmp/cmake" || fail "not configured: $(cat "$tmp/cmake")"
grep -q "^--build $tmp/build/linux --target yav -j 3$" "$tmp/cmake" || fail "not built with JOBS=3: $(cat "$tmp/cmake")"
grep -qF "[1/9] Building CXX object" <<<"$out" || fail "the build's progress is not shown: $out"
grep -qF "error: expected unqualified-id" <<<"$out" || fail "the compiler's error is not shown: $out"
grep -qF "demo: building yav failed" <<<"$out" || fail "no line saying the build failed: $out"

# The full set, for scripts/test.sh.
rm -f "$tmp/apt"
out=$(PATH="$tmp/bin" bash "$src/scripts/install-deps.sh" 2>&1) || fail "the full install failed: $out"
install=$(grep " install " "$tmp/apt" || true)
for p in cmake lld libgtest-dev googletest g++-mingw-w64-x86-64-posix wine wine64 libclang-rt-14-dev npm nodejs; do
  grep -qw -- "$p" <<<"$install" || fail "the full install lacks $p: $install"
done
echo "demo build set: ok"
