# Shared by the scripts: installs missing Debian packages and configures/builds a tree.
# shellcheck shell=bash

KESTRUNE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build, the tests and the demo need.
KESTRUNE_PACKAGES=(g++ make cmake pkg-config libsndfile1-dev libtag1-dev libcli11-dev libgtest-dev libswresample-dev libebur128-dev ffmpeg flac parallel python3 dosfstools exfatprogs exfat-fuse fusefat python3-mutagen)

# Installs whichever of the given Debian packages are missing (apt-get update only if needed).
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
    local build_dir=$1
    shift
    cmake -S "$KESTRUNE_ROOT" -B "$build_dir" "$@" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)"
}
