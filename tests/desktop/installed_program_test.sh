#!/bin/bash
# The window and the command as an install lays them out, as a desktop
# meets them:
#
#   installed_program_test.sh files|cli|window CMAKE BUILD-DIR FIXTURE-WRITER
#
# files:  `cmake --install` into a new prefix; the desktop entry, the icon
#         and the metainfo there, named by one ID, pass the validators.
# cli:    the installed `zandrith` converts a CR3 (its decoder found) with the
#         build tree hidden from it.
# window: with the build tree hidden, under a private session bus: the
#         prefix's entry made the default for CR3 files, `gio open` starts
#         the window on a file and hands a second one (spaces, non-ASCII
#         letters and a "%" in its path) to the running window; both
#         convert; the window's class and icon are the entry's; the dock's
#         progress shows during the batch and is hidden after it and when
#         the window is stopped; without a bus the window says nothing of it.
# Needs root for a mount namespace of its own (skipped, 77, otherwise);
# the window case needs a display (run under xvfb-run).
set -eu
case=$1
id=org.zandrith.Quillmark
sizes="16 24 32 48 64 128 256"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# The programs this run started are ended with it.
stop_started() {
    if [ -n "${window_pid:-}" ]; then kill "$window_pid" 2>/dev/null || true; fi
    if [ -n "${monitor_pid:-}" ]; then kill "$monitor_pid" 2>/dev/null || true; fi
}

install_prefix() {
    cmake=$1
    build=$(cd "$2" && pwd)
    fixture=$3
    work=$(mktemp -d /tmp/zandrith-installed-XXXXXX)
    trap 'stop_started; rm -rf "$work"' EXIT
    prefix=$work/prefix
    "$cmake" --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1 || {
        cat "$work/install.txt"
        exit 1
    }
}

# Waits up to 60 s for the command to succeed.
wait_for() {
    for _ in $(seq 600); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# A PNG's width and height.
png_size() {
    od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

entry_value() {
    sed -n "s/^$1=//p" "$prefix/share/applications/$id.desktop"
}

files_case() {
    entry=$prefix/share/applications/$id.desktop
    metainfo=$prefix/share/metainfo/$id.metainfo.xml
    [ -f "$entry" ] || fail "no desktop entry at $entry"
    [ -f "$metainfo" ] || fail "no metainfo at $metainfo"
    out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate has something to say: $out"
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
    # key, the value the entry must hold
    while IFS='|' read -r key want; do
        got=$(entry_value "$key")
        [ "$got" = "$want" ] || fail "$key=$got in the entry, not $want"
    done <<EOF
Exec|$prefix/bin/zandrith-quillmark %F
Icon|$id
StartupWMClass|$id
Categories|Graphics;Photography;
MimeType|image/x-canon-cr2;image/x-canon-cr3;
StartupNotify|true
EOF
    for key in Name GenericName Comment; do
        [ -n "$(entry_value $key)" ] || fail "the entry has no $key"
    done
    for size in $sizes; do
        png=$prefix/share/icons/hicolor/${size}x$size/apps/$id.png
        if [ ! -f "$png" ]; then
            fail "no icon at $png"
        elif [ "$(png_size "$png")" != "${size}x$size" ]; then
            fail "$png is $(png_size "$png")"
        fi
    done
    grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || fail "no scalable icon"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo names no release $version"
    grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "no launchable entry"
    for type in image/x-canon-cr2 image/x-canon-cr3; do
        grep -q "<mediatype>$type</mediatype>" "$metainfo" || fail "the metainfo opens no $type"
    done
}

# Runs the rest of the command line with the build tree hidden under an
# empty folder, in a mount namespace of its own.
hidden_build() {
    unshare --mount -- sh -c 'mount -t tmpfs -o size=1m none "$0" && exec "$@"' "$build" "$@"
}

dngs_in() {
    find "$1" -maxdepth 1 -name '*.dng' | wc -l
}

ended() {
    ! kill -0 "$1" 2>/dev/null
}

# Whether the folder holds one DNG.
converted() {
    [ "$(dngs_in "$1")" = 1 ]
}

cli_case() {
    mkdir -p "$work/in" "$work/config"
    "$fixture" --format cr3 --body "EOS R" --width 512 --height 384 "$work/in/IMG_0001.CR3" >/dev/null
    XDG_CONFIG_HOME=$work/config hidden_build "$prefix/bin/zandrith" "$work/in" >"$work/cli.txt" 2>&1 ||
        fail "the installed zandrith failed: $(cat "$work/cli.txt")"
    grep -q "IMG_0001.CR3.*Success" "$work/cli.txt" || fail "the CR3 did not convert: $(cat "$work/cli.txt")"
    [ "$(dngs_in "$work/in")" = 1 ] || fail "no DNG beside the CR3"
    # and the build tree was out of its way
    [ -z "$(hidden_build ls -A "$build")" ] || fail "the build tree was not hidden"
}

# The launcher-entry signals dbus-monitor saw, one line each:
# progress-visible progress count-visible count.
launcher_updates() {
    awk '
        /member=Update/ { if (n) print line; n = 1; line = "" }
        /string "progress"/ { key = "p" }
        /string "progress-visible"/ { key = "pv" }
        /string "count"/ { key = "c" }
        /string "count-visible"/ { key = "cv" }
        /variant/ { v[key] = $NF; line = v["pv"] " " v["p"] " " v["cv"] " " v["c"] }
        END { if (n) print line }' "$work/monitor.txt"
}

updates_hidden() {
    [ "$(launcher_updates | tail -1)" = "false 0 false 0" ]
}

# The main window's X id, by its title and class.
window_id() {
    xwininfo -root -tree |
        awk -v want="\"Zandrith Quillmark\": (\"$id\" \"$id\")" 'index($0, want) { print $1; exit }'
}

window_id_shown() {
    [ -n "$(window_id)" ]
}

window_inner() {
    export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
    export XDG_DATA_DIRS=$prefix/share:/usr/share PATH=$prefix/bin:$PATH NO_AT_BRIDGE=1
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry'" >"$work/monitor.txt" 2>&1 &
    monitor_pid=$!
    wait_for grep -q NameAcquired "$work/monitor.txt" || fail "dbus-monitor did not start"

    xdg-mime default $id.desktop image/x-canon-cr3
    [ "$(xdg-mime query default image/x-canon-cr3)" = "$id.desktop" ] || fail "the entry is not the CR3 default"
    first=$work/in/IMG_0001.CR3
    second_dir="$work/in/a folder é %41 ü"
    second="$second_dir/IMG 2 é%20ß.CR3"

    gio open "$first" || fail "gio open failed on $first"
    wait_for converted "$work/in" || fail "the file opened first was not converted"
    window_pid=$(pgrep -x -f "$prefix/bin/zandrith-quillmark $first" || true)
    [ -n "$window_pid" ] || fail "no window started as its entry says: $(pgrep -a zandrith)"
    wait_for window_id_shown || true
    window=$(window_id)
    if [ -z "$window" ]; then
        fail "no window of class $id: $(xwininfo -root -tree | grep -i zandrith)"
    else
        # The toolkit sends the sizes up to 128 (a larger one would pass the
        # property's limit).
        xprop -id "$window" _NET_WM_ICON >"$work/icon.txt"
        for size in 16 24 32 48 64 128; do
            grep -aq "Icon ($size x $size)" "$work/icon.txt" || fail "the window shows no ${size}x$size icon"
        done
    fi
    wait_for updates_hidden ||
        fail "the dock's progress was not hidden after the batch"

    gio open "$second" || fail "gio open failed on $second"
    wait_for converted "$second_dir" || fail "the file handed over was not converted"
    # This run's windows only: other runs' may be up beside it.
    [ "$(pgrep -c -f "^$prefix/bin/zandrith-quillmark $work/")" = 1 ] ||
        fail "the second start did not hand over: $(pgrep -a -f "^$prefix/bin/zandrith-quillmark $work/")"
    found=$(find "$second_dir" -name '*.dng')
    [ "$found" = "$second_dir/IMG 2 é%20ß.dng" ] || fail "the DNG of the file handed over is $found"

    kill -TERM "$window_pid"
    wait_for ended "$window_pid" || fail "the window did not end on SIGTERM"
    window_pid=
    sleep 0.5
    kill "$monitor_pid"
    monitor_pid=
    updates=$(launcher_updates)
    # A batch: a visible bar between 0 and 1 with a count, then all hidden;
    # the last update of all hides everything.
    echo "$updates" | grep -Eq '^true 0\.[0-9]+ true 1$|^true 1 true 1$' ||
        fail "no visible progress during the batch: $updates"
    [ "$(echo "$updates" | tail -1)" = "false 0 false 0" ] || fail "the last update does not hide: $updates"
    # Never more than the pace allows: four a second, and the first at once.
    count=$(echo "$updates" | wc -l)
    [ "$count" -ge 3 ] || fail "too few updates: $updates"
    # Every update names the application's entry.
    names=$(grep -A1 member=Update "$work/monitor.txt" | grep -c "string \"application://$id.desktop\"")
    [ "$names" = "$count" ] || fail "$count updates, $names naming application://$id.desktop"

    # Without a session bus: converts, and says nothing of it.
    third=$work/quiet/IMG_0003.CR3
    rm -f "$XDG_RUNTIME_DIR/bus"
    # Traced: the banner comes from the prefix.
    env -u DBUS_SESSION_BUS_ADDRESS strace -f -qq -e trace=openat -o "$work/trace.txt" \
        zandrith-quillmark "$third" 2>"$work/quiet.txt" &
    tracer=$!
    wait_for converted "$work/quiet" || fail "the window without a bus did not convert"
    window_pid=$(pgrep -x -f "zandrith-quillmark $third" || true)
    [ -n "$window_pid" ] && kill -TERM "$window_pid"
    wait "$tracer" || true
    window_pid=
    # (A stop's own notice and the log lines it ends the batch with are
    # not about the bus.)
    grep -Eiq "bus|launcher|dock|session" "$work/quiet.txt" && fail "without a bus: $(cat "$work/quiet.txt")"
    grep -Eq "openat\(.*\"$prefix/share/zandrith/ZandrithQuillmarkBanner.png\", O_RDONLY.*\) = [0-9]" "$work/trace.txt" ||
        fail "the banner was not read from $prefix/share/zandrith: $(grep Banner "$work/trace.txt")"
    return 0
}

# The window case's files, written before the build tree (and the fixture
# writer in it) is hidden.
window_files() {
    mkdir -p "$work/in/a folder é %41 ü" "$work/quiet"
    "$fixture" --format cr3 --body "EOS R" "$work/in/IMG_0001.CR3" >/dev/null
    "$fixture" --format cr3 --body "EOS R" --width 512 --height 384 "$work/in/a folder é %41 ü/IMG 2 é%20ß.CR3" >/dev/null
    "$fixture" --format cr3 --body "EOS R" --width 512 --height 384 "$work/quiet/IMG_0003.CR3" >/dev/null
}

case $case in
files)
    install_prefix "$2" "$3" "$4"
    files_case
    ;;
cli | window)
    if ! unshare --mount true 2>/dev/null; then
        echo "skipped: no mount namespace of our own (needs root)"
        exit 77
    fi
    if [ "$case" = window ] && [ -z "${DISPLAY:-}" ]; then
        echo "skipped: no display (run under xvfb-run -a)"
        exit 77
    fi
    install_prefix "$2" "$3" "$4"
    if [ "$case" = cli ]; then
        cli_case
    else
        window_files
        hidden_build dbus-run-session -- "$0" window-inner "$work" || failures=$((failures + 1))
    fi
    ;;
window-inner)
    # In the namespace and on the private bus, in the caller's folder.
    work=$2
    prefix=$work/prefix
    trap stop_started EXIT
    window_inner
    ;;
*)
    echo "usage: installed_program_test.sh files|cli|window CMAKE BUILD-DIR FIXTURE-WRITER" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "installed program $case: passed"
