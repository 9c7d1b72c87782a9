#!/bin/bash
# The README's first screen as a new user meets it, in a fresh clone of the
# commit checked out: its install command as written, from the clone (so a
# build of the programs, mostly from the compiler cache), then its three
# conversion commands as written, on camera files where they name them (a
# home folder of the test's own, a card under a /media of its own in a
# mount namespace), from the PATH a new login has; then `make uninstall`
# with the clone's build tree removed.
#
#   first_screen_test.sh SOURCE-DIR FIXTURE-WRITER SCRATCH-FOLDER
#
# Needs root for the mount namespace (skipped, 77, otherwise), and the
# source in git (skipped otherwise).
set -eu
src=$1
fixture=$2
scratch=$3

if ! git -C "$src" rev-parse --verify -q HEAD >/dev/null; then
    echo "skipped: $src is not a git checkout"
    exit 77
fi
if ! unshare --mount true 2>/dev/null; then
    echo "skipped: no mount namespace of our own (needs root)"
    exit 77
fi

mkdir -p "$scratch"
work=$(mktemp -d "$scratch/first-screen-XXXXXX")
trap 'rm -rf "$work"' EXIT
git -c advice.detachedHead=false clone -q "$src" "$work/clone"

# The first screen's commands: its indented lines.
head -40 "$work/clone/README.md" | sed -n 's/^    //p' >"$work/commands"
install=$(grep '^make install' "$work/commands" || true)
grep '^zandrith ' "$work/commands" >"$work/conversions" || true
if [ "$(echo "$install" | grep -c .)" != 1 ] || [ "$(wc -l <"$work/conversions")" != 3 ]; then
    echo "FAILED: the first screen shows no install command and three conversions:"
    cat "$work/commands"
    exit 1
fi

home=$work/home
mkdir -p "$home"
# The compiler cache stays the user's (it lies under the real home), with
# its own settings: a cache of its own would rebuild everything.
if command -v ccache >/dev/null; then
    CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    CCACHE_CONFIGPATH=${CCACHE_CONFIGPATH:-$(ccache -sv | sed -n 's/^Config file: *//p')}
    export CCACHE_DIR CCACHE_CONFIGPATH
fi
# As a new user's shell: nothing of the make that runs the tests.
status=0
env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u PREFIX -u DESTDIR -u BUILD -u JOBS \
    -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" \
    unshare --mount -- bash -c '
set -eu
work=$1 fixture=$2 install=$3
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
mount -t tmpfs none /media

# The files the commands name: one beside the shell, a shoot with a
# subfolder, and a card.
mkdir -p "$HOME/Pictures/shoot/day 2" "$HOME/Pictures/dng" /media/EOS_DIGITAL/DCIM/100CANON
small="--width 512 --height 384"
"$fixture" --format cr3 --body "EOS R" $small "$HOME/IMG_0001.CR3" >/dev/null
"$fixture" --body "EOS 6D" $small "$HOME/Pictures/shoot/IMG_0002.CR2" >/dev/null
"$fixture" --format cr3 --body "EOS R" $small "$HOME/Pictures/shoot/day 2/IMG_0003.CR3" >/dev/null
"$fixture" --body "EOS 6D" $small /media/EOS_DIGITAL/DCIM/100CANON/IMG_0004.CR2 >/dev/null
"$fixture" --format cr3 --body "EOS R" $small /media/EOS_DIGITAL/DCIM/100CANON/IMG_0005.CR3 >/dev/null

cd "$work/clone"
if ! sh -c "$install" >"$work/install.log" 2>&1; then
    tail -40 "$work/install.log"
    echo "FAILED: $install"
    exit 1
fi

# A new login: Debian'"'"'s profile puts ~/.local/bin on the PATH once it exists.
if [ -r /etc/skel/.profile ]; then
    . /etc/skel/.profile
else
    PATH=$HOME/.local/bin:$PATH
fi
[ "$(command -v zandrith)" = "$HOME/.local/bin/zandrith" ] || fail "the shell finds zandrith at $(command -v zandrith)"

cd "$HOME"
while read -r line; do
    sh -c "$line" >"$work/run.log" 2>&1 || fail "$line: $(cat "$work/run.log")"
done <"$work/conversions"
for dng in IMG_0001.dng Pictures/shoot/IMG_0002.dng "Pictures/shoot/day 2/IMG_0003.dng" \
    Pictures/dng/IMG_0004.dng Pictures/dng/IMG_0005.dng; do
    [ -s "$HOME/$dng" ] || fail "no $dng: $(cd "$HOME" && find . -iname "*.dng")"
done
[ -z "$(find /media -iname "*.dng")" ] || fail "a DNG was written on the card"

# Removed with the build tree gone, the install leaves no trace.
rm -rf "$work/clone/build"
make -s -C "$work/clone" uninstall PREFIX="$HOME/.local" >/dev/null || fail "make uninstall failed"
[ ! -e "$HOME/.local" ] || fail "make uninstall left $(find "$HOME/.local")"
[ "$failures" = 0 ] && echo "the first screen: passed"
' sh "$work" "$fixture" "$install" || status=$?
exit $status
