#!/bin/sh
# Installs what the build and the tests need, and only what is missing.
# Runs apt-get update at most once per machine state: a warm machine pays nothing.
set -eu

PACKAGES="g++ cmake ninja-build make pkg-config ccache \
libwxgtk3.2-dev libraw-dev zlib1g-dev libjpeg62-turbo-dev \
libexpat1-dev libexempi-dev libx11-dev libxtst-dev googletest libgmock-dev libbenchmark-dev \
libimage-exiftool-perl libraw-bin rawtran-doc libsystemd-dev \
darktable rawtherapee \
clang-tidy clang-format xvfb xauth openbox imagemagick lua5.1 \
clang-14 libclang-rt-14-dev llvm-14 lld"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
