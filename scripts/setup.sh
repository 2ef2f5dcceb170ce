# Sourced by test.sh, run.sh and the other scripts: installs whatever Debian packages the
# build needs and the machine lacks, and nothing else.
quellmar_required_packages=(
  cmake ninja-build g++ pkg-config
  libzstd-dev libfmt-dev libspdlog-dev libexpected-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

quellmar_missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      printf '%s\n' "$pkg"
    fi
  done
}

# quellmar_install_packages PKG...: installs the missing ones as root, through sudo, or
# prints the command to run and fails.
quellmar_install_packages() {
  local missing
  mapfile -t missing < <(quellmar_missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "Missing packages: ${missing[*]}" >&2
      echo "Install them with: apt-get update && apt-get install -y ${missing[*]}" >&2
      return 1
    fi
  fi
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >&2
}

quellmar_setup() {
  quellmar_install_packages "${quellmar_required_packages[@]}"
}

# What scripts/bench.sh needs on top of the build: hyperfine for whole-process timings,
# Python 3 and the zstd command for the scenario generator, GNU time for peak memory,
# strace for system-call counts.
quellmar_bench_packages=(hyperfine python3 zstd time strace libbenchmark-dev)

quellmar_bench_setup() {
  quellmar_install_packages "${quellmar_bench_packages[@]}"
}
