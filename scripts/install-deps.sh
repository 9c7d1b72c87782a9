#!/bin/sh
# Installs what the build and the tests need, and only what is missing.
# Runs apt-get update at most once per machine state: a warm machine pays nothing.
set -eu

PACKAGES="g++ cmake ninja-build make pkg-config ccache \
libwxgtk3.2-dev libraw-dev zlib1g-dev libjpeg62-turbo-dev \
libexpat1-dev libexempi-dev libx11-dev libxtst-dev googletest libgmock-dev libbenchmark-dev \
libimage-exiftool-perl libraw-bin rawtran-doc libsystemd-dev libseccomp-dev strace \
darktable rawtherapee \
man-db groff-base clang-tidy clang-format xvfb xauth openbox imagemagick lua5.1 \
clang-14 libclang-rt-14-dev llvm-14 lld locales \
desktop-file-utils appstream dbus xdg-utils libglib2.0-bin librsvg2-bin x11-utils"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
fi

# The naming tests compare output names under the Turkish locale, whose i
# and I change case unlike any other letters.
if ! locale -a 2>/dev/null | grep -qx 'tr_TR\.utf8'; then
    echo "generating the tr_TR.UTF-8 locale"
    $SUDO sed -i 's/^# *tr_TR\.UTF-8 UTF-8$/tr_TR.UTF-8 UTF-8/' /etc/locale.gen
    grep -qx 'tr_TR\.UTF-8 UTF-8' /etc/locale.gen || echo 'tr_TR.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
fi
