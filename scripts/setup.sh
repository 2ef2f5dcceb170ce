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

# What scripts/fuzz.sh needs on top: clang with libFuzzer and the sanitizer runtimes, and
# llvm-symbolizer for readable crash reports.
quellmar_fuzz_packages=(clang-14 libclang-rt-14-dev llvm-14)

quellmar_setup_fuzz() {
  quellmar_install_packages "${quellmar_required_packages[@]}" "${quellmar_fuzz_packages[@]}"
}
