# lib.sh - shared helpers of the tools/ scripts (sourced, not run).

# ensure_packages PKG...: installs the Debian packages that are not installed yet.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What the native build and its tests need.
NATIVE_PACKAGES=(cmake make g++ pkg-config libzstd-dev zlib1g-dev libgtest-dev zstd util-linux libdeflate-dev
  libssl-dev libcli11-dev nlohmann-json3-dev ninja-build libtomlplusplus-dev)
# The Debian package: cpack's DEB generator and the check of the result.
PACKAGE_PACKAGES=(dpkg-dev lintian)
# The fuzz target: clang with its sanitizer and libFuzzer run time.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

job_count() {
  nproc 2>/dev/null || echo 2
}
