#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and nothing when all
# are present. The IA-32 OpenSSL comes from the i386 architecture.
set -euo pipefail

packages=(
  g++ cmake ninja-build make binutils
  gcc-multilib g++-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libssl-dev:i386
  libunicorn-dev libcapstone-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  llvm python3 python3-pefile
  liblzma-dev ovmf-ia32 uefitool-cli
  libdw-dev libelf-dev elfutils gdb-multiarch
  qemu-system-x86
  build-essential uuid-dev nasm acpica-tools
)
[ "${SECPEI_FUZZ_DEPS:-0}" = 1 ] && packages+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev zip unzip)
[ "${SECPEI_COVERAGE_DEPS:-0}" = 1 ] && packages+=(gcovr lcov)
[ "${SECPEI_FORMAT_DEPS:-0}" = 1 ] && packages+=(clang-format)

missing=()
# A name without an architecture lists every installed architecture of the
# package, one line each (libssl-dev: amd64 and i386); all must be installed.
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
  if [ -z "$status" ] || grep -qvx 'install ok installed' <<<"$status"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -qq
# libssl-dev:amd64 and :i386 must be the same version, so both are named.
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" libssl-dev
