# Shared set-up of scripts/test, scripts/demo and scripts/bench. Sourced, not run.

# Debian packages the build, the tests and the demo need.
SYSTEM_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev libssl-dev libfmt-dev libzstd-dev zlib1g-dev libpng-dev
  ca-certificates libgtest-dev googletest libbenchmark-dev
  zstd b3sum nginx-light tinyproxy openssl python3-venv
  xvfb x11vnc xdotool x11-apps x11-utils
)
# Pinned where the build depends on the exact version (Boost: the Asio fixes).
PYTHON_PACKAGES=(pytest pytest-asyncio aiohttp websockets scikit-build-core pillow cryptography libboost-headers==1.88.0)

BUILD_DIR="${BUILD_DIR:-$root/build/dev}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

ensure_system_packages() {
  local missing=()
  for p in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

ensure_python_packages() {
  local missing=()
  local p name want have
  for p in "${PYTHON_PACKAGES[@]}"; do
    name="${p%%==*}"
    have="$(python3 -m pip show "$name" 2>/dev/null | sed -n 's/^Version: //p')"
    if [ -z "$have" ]; then
      missing+=("$p")
    elif [[ "$p" == *==* ]]; then
      want="${p#*==}"
      [ "$have" = "$want" ] || missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "== installing Python packages: ${missing[*]}"
    python3 -m pip install -q --disable-pip-version-check "${missing[@]}"
  fi
}

build_dev() {
  echo "== build ($BUILD_DIR)"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVINTHAL_BUILD_TESTS=ON -DCORVINTHAL_BUILD_BENCH=ON \
      -DPython_EXECUTABLE="$(command -v python3)" -Wno-dev >/dev/null
  fi
  cmake --build "$BUILD_DIR"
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
    -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache "$root"
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$dist"/*.whl
  (cd /tmp && "$venv/bin/python" - <<'PY'
import corvinthal, corvinthal._cloud_sdk as m, importlib.metadata, os
path = m.__file__
assert path.endswith("_cloud_sdk.abi3.so"), path
assert len(m.__all__) == 13, m.__all__
assert importlib.metadata.version("corvinthal") == corvinthal.__version__ == m.__version__, m.__version__
print("wheel ok:", os.path.basename(path), m.__version__)
PY
  )
}
