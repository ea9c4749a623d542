# Shared set-up of scripts/test, scripts/demo and scripts/bench. Sourced, not run.

# Debian packages the build, the tests and the demo need.
SYSTEM_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev libssl-dev libfmt-dev libzstd-dev zlib1g-dev libpng-dev
  ca-certificates libgtest-dev googletest libbenchmark-dev
  zstd b3sum nginx-light tinyproxy openssl python3-venv
  xvfb x11vnc xdotool x11-apps x11-utils runsc
)
# Pinned where the build depends on the exact version (Boost: the Asio fixes).
PYTHON_PACKAGES=(pytest pytest-asyncio aiohttp websockets h2 scikit-build-core pillow cryptography libboost-headers==1.88.0)

BUILD_DIR="${BUILD_DIR:-$root/build/dev}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Every failure names its step and its cause: under `set -e` a command that
# fails inside a function or an assignment otherwise ends the script with its
# bare status and nothing said.
SETUP_STEP="set-up"
step() {
  SETUP_STEP="$1"
  echo "== $1"
}
die() {
  echo "== ${0##*/}: $SETUP_STEP failed: $*" >&2
  exit 1
}
# What `die` does not name: any other command that stops the script. Only the
# top shell reports, so a failure inside a subshell is told once.
on_error() {
  ((BASH_SUBSHELL == 0)) || return 0
  echo "== ${0##*/}: $SETUP_STEP failed: \`$2\` exited with status $1" >&2
}
set -E
trap 'on_error $? "$BASH_COMMAND"' ERR

ensure_system_packages() {
  SETUP_STEP="Debian packages"
  local missing=()
  for p in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing Debian packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null || die "not root and no sudo to install ${missing[*]}"
      sudo="sudo"
    fi
    $sudo apt-get update -qq || die "apt-get update exited with status $?"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      die "apt-get install exited with status $? (apt's message above)"
  fi
}

# Prints each entry of PYTHON_PACKAGES that python3 lacks or has at another
# version than the pinned one, one a line, from one interpreter start.
python_packages_missing() {
  python3 - "${PYTHON_PACKAGES[@]}" <<'PY'
import importlib.metadata as metadata
import sys

for wanted in sys.argv[1:]:
    name, _, version = wanted.partition("==")
    try:
        have = metadata.version(name)
    except metadata.PackageNotFoundError:
        have = None
    if have is None or (version and have != version):
        print(wanted)
PY
}

ensure_python_packages() {
  SETUP_STEP="Python packages"
  command -v python3 >/dev/null || die "no python3 on PATH"
  local missing
  missing="$(python_packages_missing)" || die "python3 could not list its installed packages"
  [ -n "$missing" ] || return 0
  missing="${missing//$'\n'/ }"
  echo "== installing Python packages: $missing"
  # shellcheck disable=SC2086 # one word per package
  python3 -m pip install -q --disable-pip-version-check $missing ||
    die "pip install of $missing exited with status $? (pip's message above)"
  missing="$(python_packages_missing)" || die "python3 could not list its installed packages"
  [ -z "$missing" ] || die "python3 ($(command -v python3)) still lacks ${missing//$'\n'/ } after pip install"
}

# Builds the dev tree: every target, or only those named. A tree configured
# for another python3 is configured again: its Boost headers and Python
# come from the interpreter it was configured with.
build_dev() {
  SETUP_STEP="build ($BUILD_DIR)"
  local python cache="$BUILD_DIR/CMakeCache.txt"
  python="$(command -v python3)" || die "no python3 on PATH"
  if [ -f "$cache" ]; then
    local configured
    configured="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$cache")"
    if [ "$configured" != "$python" ]; then
      echo "== $BUILD_DIR was configured for ${configured:-another python3}: configuring it for $python"
      rm -rf "$cache" "$BUILD_DIR/CMakeFiles"
    fi
  fi
  step "build ($BUILD_DIR${1:+: $*})"
  if [ ! -f "$cache" ] || [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVINTHAL_BUILD_TESTS=ON -DCORVINTHAL_BUILD_BENCH=ON \
      -DPython_EXECUTABLE="$python" -Wno-dev >/dev/null ||
      die "cmake could not configure $BUILD_DIR (status $?, its message above)"
  fi
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "$BUILD_DIR" "${targets[@]}" 2>&1 | tee "$BUILD_DIR/last-build.log" ||
    die "the build exited with status $? (the compiler's message above)"
}

# The project builds without compiler warnings (a compiler's known false
# positive is silenced where it fires). What this run compiled is checked: in
# a new clone, as in CI, that is everything.
no_compiler_warnings() {
  local count
  count="$(grep -c "warning:" "$BUILD_DIR/last-build.log" || true)"
  ((count == 0)) || die "the build printed $count compiler warning(s), shown above"
}

# The compiler the dev build's cache names: the wheel build runs PyPI's cmake,
# which picks g++ where Debian's picks c++, and ccache keys on the compiler's
# name, so without this the wheel shares no compile with the dev build.
dev_compiler() {
  sed -n "s/^CMAKE_$1_COMPILER:FILEPATH=//p" "$BUILD_DIR/CMakeCache.txt"
}

check_wheel() {
  local dist="$root/build/dist" venv="$root/build/wheel-check"
  rm -rf "$dist"
  python3 -m pip wheel -q --no-build-isolation --no-deps -w "$dist" \
    -Ccmake.define.CMAKE_CXX_COMPILER="$(dev_compiler CXX)" \
    -Ccmake.define.CMAKE_C_COMPILER="$(dev_compiler C)" \
    -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache "$root" ||
    die "pip wheel (the module's build) exited with status $? (its message above)"
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv" || die "python3 -m venv $venv exited with status $?"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$dist"/*.whl ||
    die "pip could not install the wheel into $venv (status $?)"
  (cd /tmp && "$venv/bin/python" - <<'PY'
import corvinthal, corvinthal._cloud_sdk as m, importlib.metadata, os
path = m.__file__
assert path.endswith("_cloud_sdk.abi3.so"), path
assert len(m.__all__) == 13, m.__all__
assert importlib.metadata.version("corvinthal") == corvinthal.__version__ == m.__version__, m.__version__
print("wheel ok:", os.path.basename(path), m.__version__)
PY
  ) || die "the installed wheel did not import (status $?, the assertion above)"
}

# Runs pytest against the module in $1 (further arguments to pytest), with
# $PRELOAD, if set, preloaded into the interpreter (a sanitizer's runtime). The
# tests turn on the HTTP drivers' check of their connection records, which
# ends the process on a drift: its report, which pytest's capture of
# standard error would lose with the process, is shown from its file.
run_python_tests() {
  local python_dir="$1" status=0 preload=()
  shift
  if [ -n "${PRELOAD:-}" ]; then preload=("LD_PRELOAD=$PRELOAD"); fi
  export CORVINTHAL_CHECK_CONNECTIONS_REPORT="$root/build/connection-check-report.txt"
  rm -f "$CORVINTHAL_CHECK_CONNECTIONS_REPORT"
  env "${preload[@]}" PYTHONPATH="$python_dir" python3 -m pytest -q -p no:cacheprovider "$@" || status=$?
  if [ -s "$CORVINTHAL_CHECK_CONNECTIONS_REPORT" ]; then
    echo "== the connection records check found a drift:"
    cat "$CORVINTHAL_CHECK_CONNECTIONS_REPORT"
  fi
  return $status
}
