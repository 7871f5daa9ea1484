#!/usr/bin/env bash
# Compile checks for Windows, run on Linux with mingw-w64 and the real SDK
# headers it ships:
#   1. binding.gyp turned into Visual Studio projects for ia32 and x64, as
#      node-gyp does on Windows, and the projects checked for what the module
#      needs (sources, libraries, the delayed import of node.exe and its hook);
#   2. the engine, the Windows test programs and any Windows-only source,
#      compiled and linked for 32-bit and 64-bit Windows with -Werror;
#   3. src/main.cc compiled syntax-only for both, against the installed Node
#      headers and NAN, with the defines from the generated ia32/x64 projects.
# Nothing here runs Windows code; scripts/wine-test.sh does.
#
# What 3 cannot prove: the Node headers are those of the Linux Node installed
# here (same version as the Windows one, but V8 build flags come from its
# config.gypi), and the compiler is GCC, not MSVC. win_delay_load_hook.cc is
# MSVC-only and is not compiled here.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "windows-check: FAIL: $*" >&2
  exit 1
}
log() { echo "windows-check: $*"; }

ARCHS=(i686 x86_64)
missing=()
for arch in "${ARCHS[@]}"; do
  command -v "$arch-w64-mingw32-g++-posix" >/dev/null || missing+=("g++-mingw-w64-${arch/_/-}")
done
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -ne 0 ]; then
  [ "$(id -u)" = 0 ] || fail "needs ${missing[*]} (apt-get install ${missing[*]})"
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || fail "apt-get update failed"
  apt-get install -y -qq "${missing[@]}" >/dev/null || fail "could not install ${missing[*]}"
fi

NODE_PREFIX="$(cd "$(dirname "$(node -p process.execPath)")/.." && pwd)"
NODE_INCLUDE=""
for dir in "$NODE_PREFIX/include/node" /usr/include/node; do
  if [ -f "$dir/node.h" ]; then NODE_INCLUDE="$dir" && break; fi
done
[ -n "$NODE_INCLUDE" ] || fail "no Node headers (looked in $NODE_PREFIX/include/node and /usr/include/node)"
NAN_INCLUDE="$(node -p "require('path').dirname(require.resolve('nan/nan.h'))" 2>/dev/null)" ||
  fail "NAN is not installed: run npm install first"
NODE_GYP_DIR="$(node -p "require('path').dirname(require.resolve('node-gyp/package.json'))" 2>/dev/null)" ||
  fail "node-gyp is not installed: run npm install first"
COMMON_GYPI="$NODE_INCLUDE/common.gypi"
[ -f "$COMMON_GYPI" ] || fail "no common.gypi beside the Node headers ($NODE_INCLUDE)"

SCRATCH="$(mktemp -d /tmp/velora-windows-check.XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT
failed=()

# --- 1. binding.gyp as node-gyp's Windows configure sees it --------------------

# Like node-gyp's configure: its config.gypi from this Node's configuration
# with the target architecture set, its addon.gypi, Node's common.gypi.
gyp_project() {
  local arch="$1" out="$SCRATCH/gyp-$1"
  mkdir -p "$out"
  node -e '
    const [arch, file] = process.argv.slice(1);
    const config = JSON.parse(JSON.stringify(process.config));
    config.target_defaults = { default_configuration: "Release",
                               msvs_windows_target_platform_version: "10.0.22621.0" };
    Object.assign(config.variables, { target_arch: arch, nodedir: "/node", standalone_static_library: 1 });
    require("fs").writeFileSync(file, JSON.stringify(config, (k, v) => typeof v === "boolean" ? String(v) : v));
  ' "$arch" "$out/config.gypi"
  # gyp's project writer mishandles a UTF-8 default locale; any other encoding
  # name makes it write bytes.
  env LC_ALL=en_US.ISO-8859-1 python3 "$NODE_GYP_DIR/gyp/gyp_main.py" binding.gyp -f msvs \
    -G msvs_version=2022 -I "$out/config.gypi" -I "$NODE_GYP_DIR/addon.gypi" -I "$COMMON_GYPI" \
    -Dlibrary=shared_library -Dvisibility=default -Dnode_root_dir=/node -Dnode_gyp_dir="$NODE_GYP_DIR" \
    -Dnode_lib_file=node.lib -Dmodule_root_dir="$PWD" -Dnode_engine=v8 --depth=. --no-parallel \
    --generator-output "$out" -Goutput_dir=. >"$out/gyp.log" 2>&1 ||
    { cat "$out/gyp.log" >&2; return 1; }
  [ -f "$out/velora.vcxproj" ] || { cat "$out/gyp.log" >&2; return 1; }
}

# Prints the Release configuration's settings of a generated project.
project_facts() {
  python3 - "$1" "$2" <<'PY'
import sys, xml.etree.ElementTree as ET
path, platform = sys.argv[1:]
ns = {"m": "http://schemas.microsoft.com/developer/msbuild/2003"}
root = ET.parse(path).getroot()
cond = "'$(Configuration)|$(Platform)'=='Release|%s'" % platform
group = next(g for g in root.findall("m:ItemDefinitionGroup", ns) if g.get("Condition") == cond)
def text(tag):
    node = group.find(tag, ns)
    return node.text if node is not None and node.text else ""
print("defines=" + text("m:ClCompile/m:PreprocessorDefinitions"))
print("libraries=" + text("m:Link/m:AdditionalDependencies"))
print("delayload=" + text("m:Link/m:DelayLoadDLLs"))
print("machine=" + text("m:Link/m:TargetMachine"))
print("options=" + text("m:ClCompile/m:AdditionalOptions"))
for item in root.iter("{%s}ClCompile" % ns["m"]):
    if item.get("Include"):
        print("source=" + item.get("Include").replace("\\", "/"))
PY
}

declare -A DEFINES
check_project() {
  local arch="$1" platform="$2" machine="$3" facts problems=()
  if ! gyp_project "$arch"; then
    failed+=("gyp $arch")
    return
  fi
  facts="$(project_facts "$SCRATCH/gyp-$arch/velora.vcxproj" "$platform")" || { failed+=("gyp $arch"); return; }
  has() { grep -qE "$1" <<<"$facts" || problems+=("$2"); }
  lacks() { ! grep -qE "$1" <<<"$facts" || problems+=("$2"); }
  has "^source=.*/src/main\.cc$" "src/main.cc is not compiled"
  has "^source=.*/src/capture_engine\.cc$" "src/capture_engine.cc is not compiled"
  if [ -f src/platform/windows.cc ]; then has "^source=.*/src/platform/windows\.cc$" "windows.cc is not compiled"; fi
  has "^source=.*/win_delay_load_hook\.cc$" "the delay-load hook is not compiled (win_delay_load_hook)"
  lacks "^source=.*/src/platform/(posix|pulse|simulated)\.cc$" "a non-Windows platform source is compiled"
  has "^libraries=(.*;)?ole32\.lib(;|$)" "ole32.lib is not linked"
  has "^libraries=(.*;)?avrt\.lib(;|$)" "avrt.lib is not linked"
  has "^delayload=(.*;)?node\.exe(;|$)" "node.exe is not a delayed import"
  has '^defines=(.*;)?HOST_BINARY="node\.exe"(;|$)' "the hook is not told the host's name"
  has "^defines=(.*;)?BUILDING_NODE_EXTENSION(;|$)" "BUILDING_NODE_EXTENSION is not defined"
  has "^machine=$machine$" "the target machine is not $machine"
  if [ ${#problems[@]} -ne 0 ]; then
    local problem
    for problem in "${problems[@]}"; do echo "windows-check: $arch project: $problem" >&2; done
    failed+=("binding.gyp for $arch")
  else
    log "binding.gyp for $arch: sources, ole32/avrt, delayed node.exe with its hook, $machine"
  fi
  DEFINES[$arch]="$(sed -n 's/^defines=//p' <<<"$facts" | tr ';' '\n' | grep -v '^%(' | grep -v '^$' || true)"
}
check_project ia32 Win32 MachineX86
check_project x64 x64 MachineX64

# --- 2. engine and Windows test programs ---------------------------------------

CXXFLAGS=(-std=c++17 -Wall -Wextra -Werror -Isrc)
ENGINE_SOURCES=(src/capture_engine.cc)
[ -f src/platform/windows.cc ] && ENGINE_SOURCES+=(src/platform/windows.cc)
shopt -s nullglob
TEST_SOURCES=(test/windows/*.cc)
[ ${#TEST_SOURCES[@]} -ne 0 ] || fail "no Windows test programs in test/windows"

for arch in "${ARCHS[@]}"; do
  cxx="$arch-w64-mingw32-g++-posix"
  for src in "${ENGINE_SOURCES[@]}"; do
    if "$cxx" "${CXXFLAGS[@]}" -O2 -c "$src" -o "$SCRATCH/$(basename "$src" .cc)-$arch.o"; then
      log "$src: compiles for $arch-w64-mingw32"
    else
      failed+=("$src for $arch")
    fi
  done
  # uuid is linked as node-gyp links it, to show that nothing clashes with
  # the module's own GUIDs.
  for src in "${TEST_SOURCES[@]}"; do
    if "$cxx" "${CXXFLAGS[@]}" -O2 -static "$src" "${ENGINE_SOURCES[@]}" -lole32 -lavrt -luuid \
      -o "$SCRATCH/$(basename "$src" .cc)-$arch.exe"; then
      log "$src: builds and links for $arch-w64-mingw32"
    else
      failed+=("$src for $arch")
    fi
  done
done

# --- 3. src/main.cc against the Node headers, syntax only -----------------------

for pair in i686:ia32 x86_64:x64; do
  arch="${pair%%:*}" gyparch="${pair#*:}"
  defines=()
  if [ -n "${DEFINES[$gyparch]:-}" ]; then
    while IFS= read -r d; do defines+=("-D${d//&quot;/\"}"); done <<<"${DEFINES[$gyparch]}"
  else
    fail "no defines from the $gyparch project; cannot check src/main.cc"
  fi
  if "$arch-w64-mingw32-g++-posix" "${CXXFLAGS[@]}" -fsyntax-only "${defines[@]}" \
    -isystem "$NODE_INCLUDE" -isystem "$NAN_INCLUDE" src/main.cc; then
    log "src/main.cc: syntax-only compile for $arch-w64-mingw32 against Node $(node -v) headers and NAN"
  else
    failed+=("src/main.cc for $arch")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  fail "${failed[*]}"
fi
log "all Windows compile checks passed"
