#!/bin/bash
# `make install` and `make uninstall` as a user runs them, over the release
# build already made (make -o programs: nothing is built again):
#
#   make_install_test.sh roundtrip|destdir|entry|refused|opened SOURCE-DIR BUILD-DIR FIXTURE-WRITER
#
# roundtrip: into a prefix that is missing, one other programs share, one
#            installed into twice, one another program's install updated
#            the caches of since, one whose icons were removed since and one
#            whose caches' tools were; each time the programs are stripped,
#            the entry starts the installed window, the caches list it, and
#            `make uninstall` with the build tree hidden leaves the prefix
#            as it was (or as the other program or the removal alone left
#            it), saying nothing but what it could not bring up to date.
#            Then without PREFIX: /usr/local.
# destdir:   staged into DESTDIR: the entry names the final prefix, no cache
#            is written, nothing lands outside the stage; the staged tree
#            copied to its prefix runs there and uninstalls from there.
# entry:     a prefix with each character the entry quotes or escapes:
#            GLib starts the program under it.
# refused:   a relative prefix, a prefix the entry cannot name, nothing
#            installed, a manifest naming files outside the prefix: each
#            refused with a message, nothing written or removed.
# opened:    under a display and a private session bus, `gio open` on a CR3
#            starts the installed window from the entry alone: the prefix's
#            bin off PATH, no default chosen, another program offering CR3s
#            in a data folder after the prefix's.
# Needs root for a mount namespace of its own (skipped, 77, otherwise).
set -eu
case=$1
id=org.zandrith.Quillmark

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

stop_started() {
    if [ -n "${window_pid:-}" ]; then kill "$window_pid" 2>/dev/null || true; fi
}

# The desktop's side of the opened case, on the private bus: the
# environment is the desktop's, the folders the caller's.
if [ "$case" = opened-inner ]; then
    work=$2
    prefix=$3
    trap stop_started EXIT
    for type in image/x-canon-cr2 image/x-canon-cr3; do
        gio mime "$type" | head -1 | grep -q "$id.desktop" || fail "the default for $type: $(gio mime "$type")"
    done
    file=$work/in/IMG_0001.CR3
    gio open "$file" || fail "gio open failed on $file"
    window_pid=
    for _ in $(seq 600); do
        window_pid=$(pgrep -f -x ".*zandrith-quillmark $file" || true)
        [ -n "$window_pid" ] && [ -e "$work/in/IMG_0001.dng" ] && break
        [ -e "$work/decoy/opened" ] && break
        sleep 0.1
    done
    [ -e "$work/decoy/opened" ] && fail "gio open opened the other program: $(cat "$work/decoy/opened")"
    if [ -z "$window_pid" ]; then
        fail "no window started: $(pgrep -a zandrith)"
    else
        exe=$(readlink "/proc/$window_pid/exe")
        [ "$exe" = "$prefix/bin/zandrith-quillmark" ] || fail "the window runs $exe"
        [ -e "$work/in/IMG_0001.dng" ] || fail "the window did not convert the file"
        kill -TERM "$window_pid"
        for _ in $(seq 600); do
            kill -0 "$window_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$window_pid" 2>/dev/null && fail "the window did not end on SIGTERM"
        window_pid=
    fi
    [ "$failures" = 0 ]
    exit
fi

src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
fixture=$4

if ! unshare --mount true 2>/dev/null; then
    echo "skipped: no mount namespace of our own (needs root)"
    exit 77
fi

work=$(mktemp -d /tmp/zandrith-make-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

# make in the source tree, over this build, with only the variables given
# (none of the make that runs the tests), and the row's PATH if it has one.
run_make() {
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u PREFIX -u DESTDIR PATH="${row_path:-$PATH}" \
        make -s -C "$src" -o programs RELEASE="$build" "$@"
}

# The same with the build tree hidden under an empty folder, in a mount
# namespace of its own.
run_make_hidden() {
    unshare --mount -- sh -c 'mount -t tmpfs -o size=1m none "$0" && exec "$@"' "$build" \
        env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u PREFIX -u DESTDIR PATH="${row_path:-$PATH}" \
        make -s -C "$src" "$@"
}

# Every entry under a folder: type, mode, path, link target, and each
# file's checksum.
snapshot() {
    if [ ! -e "$1" ]; then
        echo "(absent)"
        return
    fi
    (cd "$1" && find . -printf '%y %m %p %l\n' | LC_ALL=C sort)
    (cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}

entry_exec() {
    sed -n 's/^Exec=//p' "$1/share/applications/$id.desktop"
}

# The checks every install into ROOT (DESTDIR and prefix) passes.
installed_whole() {
    root=$1
    for program in zandrith zandrith-quillmark zandrith-cr3-decoder; do
        file=$root/bin/$program
        if [ ! -x "$file" ]; then
            fail "no program at $file"
            continue
        fi
        sections=$(readelf -S -W "$file")
        echo "$sections" | grep -q ' \.text ' || fail "$file has no .text: not a program"
        echo "$sections" | grep -Eq ' \.(debug_[a-z_]+|symtab) ' && fail "$file is not stripped"
    done
    for f in share/man/man1/zandrith.1 share/man/man1/zandrith-quillmark.1 share/metainfo/$id.metainfo.xml \
        share/icons/hicolor/16x16/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg \
        share/bash-completion/completions/zandrith share/zandrith/ZandrithQuillmarkBanner.png; do
        [ -s "$root/$f" ] || fail "nothing at $root/$f"
    done
    out=$(desktop-file-validate "$root/share/applications/$id.desktop" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate has something to say: $out"
    # The manifest lists exactly the files the install put there that were
    # not there before ($2: the listing before).
    manifest=$root/share/zandrith/install-manifest.txt
    if [ ! -f "$manifest" ]; then
        fail "no manifest at $manifest"
        return
    fi
    listed=$(sed -n 's/^file //p' "$manifest" | LC_ALL=C sort)
    new=$(cd "$root" && find . \( -type f -o -type l \) ! -name install-manifest.txt ! -name mimeinfo.cache \
        ! -name icon-theme.cache | sed 's|^\./||' | LC_ALL=C sort | LC_ALL=C comm -23 - "$2")
    [ "$listed" = "$new" ] || fail "the manifest lists $(echo "$listed" | wc -l) files, the install wrote: $new"
}

# The caches of a prefix installed into without DESTDIR.
caches_list_it() {
    root=$1
    for type in image/x-canon-cr2 image/x-canon-cr3; do
        grep -q "^$type=.*$id\.desktop;" "$root/share/applications/mimeinfo.cache" 2>/dev/null ||
            fail "the desktop database of $root does not give $type to the window"
    done
    gtk-update-icon-cache --validate "$root/share/icons/hicolor" 2>/dev/null ||
        fail "no valid icon cache in $root/share/icons/hicolor"
    grep -aq "$id" "$root/share/icons/hicolor/icon-theme.cache" || fail "the icon cache does not hold the window's icon"
}

# Another program's files in a prefix, its caches brought up to date as its
# own install would.
other_program() {
    mkdir -p "$1/bin" "$1/share/applications" "$1/share/icons/hicolor/16x16/apps" "$1/share/man/man1"
    printf '#!/bin/sh\n' >"$1/bin/other"
    chmod 755 "$1/bin/other"
    cat >"$1/share/applications/other.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Other
Exec=other %F
MimeType=image/x-canon-cr3;
EOF
    cp "$src/desktop/linux/$id.svg" "$1/share/icons/hicolor/16x16/apps/other.svg"
    echo '.TH OTHER 1' >"$1/share/man/man1/other.1"
    update-desktop-database -q "$1/share/applications"
    gtk-update-icon-cache -q -t -f "$1/share/icons/hicolor"
}

# Each row: its name, then what the prefix holds before the install.
setup_missing() { :; }
# Neither cache's tool on the PATH from here on.
no_tools_path() {
    mkdir -p "$work/notools-bin"
    for f in /usr/local/bin/* /usr/bin/* /bin/*; do
        case ${f##*/} in
        update-desktop-database | gtk-update-icon-cache) ;;
        *) [ -e "$work/notools-bin/${f##*/}" ] || ln -s "$f" "$work/notools-bin/${f##*/}" ;;
        esac
    done
    row_path=$work/notools-bin
}
setup_notools() {
    no_tools_path
    caches=no
}
setup_shared() {
    other_program "$prefix"
    # Folders the install uses that were there before, one of them empty,
    # and a file of someone else's in the install's own folder.
    mkdir -p "$prefix/share/metainfo" "$prefix/share/zandrith"
    echo mine >"$prefix/share/zandrith/notes.txt"
}

# What happens between the install and the uninstall, and what the prefix
# then holds that it did not before (as a folder to compare with).
between_none() { expected=$before_dir; }
between_reinstall() {
    # A file the earlier install had and this one has not goes with it.
    echo gone >"$prefix/share/zandrith/earlier.txt"
    echo "file share/zandrith/earlier.txt" >>"$prefix/share/zandrith/install-manifest.txt"
    run_make install PREFIX="$prefix" >/dev/null || fail "the second install failed"
    [ -e "$prefix/share/zandrith/earlier.txt" ] && fail "the second install kept the earlier one's file"
    installed_whole "$prefix" "$before_list"
    caches_list_it "$prefix"
    expected=$before_dir
}
between_peer() {
    # Another program installed after this one: its caches are its own now.
    other_program "$prefix"
    mkdir -p "$work/peer-alone"
    cp -a "$before_dir/." "$work/peer-alone/"
    other_program "$work/peer-alone${prefix#"$work/$row"}"
    expected=$work/peer-alone
}

between_pruned() {
    # The icons removed since, the icon cache's folder with them: that
    # cache is gone, with nothing to say about it.
    rm -rf "$prefix/share/icons"
    expected=$work/$row.expected
    cp -a "$before_dir" "$expected"
    rm -rf "$expected${prefix#"$work/$row"}/share/icons"
}
between_toolsgone() {
    # The caches' tools removed since: the caches the install brought up to
    # date stay as it left them, each said, and everything else goes.
    no_tools_path
    expected=$work/$row.expected
    cp -a "$before_dir" "$expected"
    for cache in share/applications/mimeinfo.cache share/icons/hicolor/icon-theme.cache; do
        cp -a "$prefix/$cache" "$expected${prefix#"$work/$row"}/$cache"
        uninstall_says="$uninstall_says
zandrith: $prefix/$cache could not be brought up to date"
    done
}

roundtrip_case() {
    while read -r row setup between given; do
        [ -n "$row" ] || continue
        echo "== $row"
        prefix=$work/$row/home/user/.local
        mkdir -p "$work/$row/home"
        row_path=
        caches=yes
        uninstall_says=
        # The row's folder holds the prefix and the parents the install
        # may make; a copy of it before is the state to come back to.
        $setup
        before_dir=$work/$row.before
        cp -a "$work/$row" "$before_dir"
        before_list=$work/$row.files
        (cd "$work/$row/home/user/.local" 2>/dev/null && find . \( -type f -o -type l \) | sed 's|^\./||' |
            LC_ALL=C sort) >"$before_list" || : >"$before_list"

        # Given with a trailing slash, the same prefix as without.
        if ! told=$(run_make install PREFIX="$prefix${given#plain}" 2>&1); then
            fail "$row: make install failed: $told"
            continue
        fi
        installed_whole "$prefix" "$before_list"
        if [ "$caches" = yes ]; then
            caches_list_it "$prefix"
        else
            found=$(find "$prefix" -name mimeinfo.cache -o -name icon-theme.cache)
            [ -z "$found" ] || fail "$row: caches written without their tools: $found"
            # Where the tools are not installed, there is nothing to say.
            [ "$(echo "$told" | grep -vc '^zandrith: installed ')" = 0 ] || fail "$row: the install says: $told"
        fi
        [ "$(entry_exec "$prefix")" = "$prefix/bin/zandrith-quillmark %F" ] ||
            fail "$row: the entry starts $(entry_exec "$prefix")"
        $between

        if ! out=$(run_make_hidden uninstall PREFIX="$prefix" 2>&1); then
            fail "$row: make uninstall failed: $out"
            continue
        fi
        # Besides the files it removed, it speaks only of the caches it
        # could not bring up to date (after the shell's word on the tool).
        said=$(echo "$out" | grep -v -e '^zandrith: removed ' -e ': not found$' || true)
        [ "$said" = "${uninstall_says#?}" ] || fail "$row: make uninstall says: $out"
        if [ "$(snapshot "$work/$row")" != "$(snapshot "$expected")" ]; then
            fail "$row: make uninstall did not leave the prefix as it was:"
            diff <(snapshot "$expected") <(snapshot "$work/$row") | head -20
        fi
    done <<EOF
missing   setup_missing between_none      /
shared    setup_shared  between_none      plain
reinstall setup_missing between_reinstall plain
peer      setup_missing between_peer      plain
notools   setup_notools between_none      plain
pruned    setup_shared  between_pruned    plain
toolsgone setup_shared  between_toolsgone plain
EOF

    # No PREFIX: /usr/local (one of its own here), the entry naming the
    # window, and make uninstall without PREFIX takes it all back.
    got=$(unshare --mount -- bash -c '
        set -e
        mount -t tmpfs none /usr/local
        env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u PREFIX -u DESTDIR make -s -C "$1" -o programs RELEASE="$2" install >/dev/null
        [ -x /usr/local/bin/zandrith ] || echo "no /usr/local/bin/zandrith"
        sed -n "s/^Exec=//p" "/usr/local/share/applications/$3.desktop"
        env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u PREFIX -u DESTDIR make -s -C "$1" uninstall >/dev/null
        find /usr/local -mindepth 1' sh "$src" "$build" "$id" 2>&1) || true
    [ "$got" = "zandrith-quillmark %F" ] || fail "make install and uninstall without PREFIX: $got"
}

destdir_case() {
    stage=$work/stage
    mkdir -p "$stage"
    above=/opt/zandrith-test-$$
    final=$above/zandrith
    [ ! -e "$above" ] || { fail "$above is there already"; return; }
    out=$(run_make install DESTDIR="$stage" PREFIX="$final" 2>&1) || { fail "make install DESTDIR: $out"; return; }
    [ ! -e "$above" ] || { fail "the staged install wrote into $above"; rm -rf "$above"; }
    : >"$work/none"
    installed_whole "$stage$final" "$work/none"
    [ "$(entry_exec "$stage$final")" = "$final/bin/zandrith-quillmark %F" ] ||
        fail "the staged entry starts $(entry_exec "$stage$final")"
    found=$(find "$stage" -name mimeinfo.cache -o -name icon-theme.cache)
    [ -z "$found" ] || fail "a staged install wrote caches: $found"
    grep -q "$stage" "$stage$final/share/zandrith/install-manifest.txt" && fail "the manifest names the stage"
    [ "$(ls -A "$stage")" = opt ] || fail "the stage holds $(ls -A "$stage")"

    # The staged tree copied to its root: it runs from there, and make
    # uninstall there removes it and its prefix, but not the empty folder
    # above it that the stage made and the root already had.
    unshare --mount -- bash -c '
        set -e
        mount -t tmpfs none /opt
        mkdir "$4"
        cp -a "$1/opt/." /opt/
        "$2/bin/zandrith" --version >/dev/null
        env -u MAKEFLAGS -u PREFIX -u DESTDIR make -s -C "$3" uninstall PREFIX="$2" >/dev/null
        [ "$(find /opt -mindepth 1)" = "$4" ]' sh "$stage" "$final" "$src" "$above" ||
        fail "the staged tree did not run or uninstall at its prefix"

    out=$(run_make_hidden uninstall DESTDIR="$stage" PREFIX="$final" 2>&1) || fail "make uninstall DESTDIR: $out"
    left=$(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | paste -sd' ')
    [ "$left" = "./opt .${above}" ] || fail "make uninstall DESTDIR left: $left"

    # The entry of each prefix, staged: by name where the prefix's bin is on
    # every desktop's PATH, else by a path GLib starts as it is (run in a
    # mount namespace whose /opt and /usr/local are its own); the root's
    # files at the top of the stage.
    n=0
    while IFS='|' read -r given how; do
        n=$((n + 1))
        stage=$work/entry-$n
        entry=$stage$given/share/applications/$id.desktop
        # Through the environment, where make leaves a "$" as it is.
        if ! out=$(DESTDIR=$stage PREFIX=$given make -s -C "$src" -o programs RELEASE="$build" install 2>&1); then
            fail "make install DESTDIR PREFIX=$given: $out"
            continue
        fi
        said=$(desktop-file-validate "$entry" 2>&1) || fail "PREFIX=$given: desktop-file-validate: $said"
        case $how in
        name)
            [ "$(entry_exec "$stage$given")" = "zandrith-quillmark %F" ] ||
                fail "PREFIX=$given: the entry starts $(entry_exec "$stage$given")"
            ;;
        path)
            program=$(realpath -m "$given")/bin/zandrith-quillmark
            got=$(unshare --mount -- bash -c '
                mount -t tmpfs none /opt && mount -t tmpfs none /usr/local
                mkdir -p "$2" && cp -a "$1$2/." "$2/"
                printf "#!/bin/sh\nprintf \"%%s|\" \"\$0\" \"\$@\" >%s\n" "$3" >"$4"
                gio launch "$2/share/applications/$5.desktop" /tmp/IMG_0001.CR3 || exit 1
                for _ in $(seq 100); do [ -s "$3" ] && break; sleep 0.1; done
                cat "$3"' sh "$stage" "$given" "$work/launched-$n" "$program" "$id" 2>&1) || true
            [ "$got" = "$program|/tmp/IMG_0001.CR3|" ] ||
                fail "PREFIX=$given: GLib started \"$got\" from Exec=$(entry_exec "$stage$given"), not $program"
            ;;
        percent)
            echo "$out" | grep -q 'GLib.s file managers find no program' || fail "PREFIX=$given: no warning: $out"
            ;;
        root)
            [ -x "$stage/bin/zandrith" ] || fail "PREFIX=$given: no $stage/bin/zandrith: $(ls -A "$stage")"
            [ "$(entry_exec "$stage")" = "/bin/zandrith-quillmark %F" ] ||
                fail "PREFIX=$given: the entry starts $(entry_exec "$stage")"
            ;;
        esac
    done <<'EOF'
/usr|name
/usr//local/|name
/usr/local/zandrith|path
/opt/zandrith/|path
/opt/a b (c) &more|path
/opt/q"u`o$e'~*?#;<>|path
/opt/50%|percent
/|root
EOF
}

entry_case() {
    # Each character the entry has to quote or escape, alone in a prefix,
    # and none: the entry written as the install writes it, then started
    # by GLib, which must run the program under that prefix on the file.
    chars=(' ' '"' "'" '>' '<' '~' '|' '&' ';' '$' '*' '?' '#' '(' ')' '`' '%' '')
    file="$work/IMG 1.CR3"
    for n in "${!chars[@]}"; do
        c=${chars[$n]}
        prefix=$work/p$n-a${c}b
        mkdir -p "$prefix/bin" "$prefix/share/applications"
        printf '#!/bin/sh\nprintf "%%s|" "$0" "$@" >"%s"\n' "$work/launched-$n" >"$prefix/bin/zandrith-quillmark"
        chmod 755 "$prefix/bin/zandrith-quillmark"
        entry=$prefix/share/applications/$id.desktop
        cp "$src/desktop/linux/$id.desktop" "$entry"
        if ! said=$(cmake -DCMAKE_INSTALL_PREFIX="$prefix" -Dzandrith_entry="$entry" \
            -P "$src/desktop/linux/entry_exec.cmake" 2>&1); then
            fail "a prefix with \"$c\": $said"
            continue
        fi
        out=$(desktop-file-validate "$entry" 2>&1) || fail "a prefix with \"$c\": desktop-file-validate: $out"
        if [ "$c" = % ]; then
            # GLib looks for a program named with the "%%" still in it.
            echo "$said" | grep -q 'GLib.s file managers find no program' || fail "a prefix with %: no warning: $said"
            continue
        fi
        gio launch "$entry" "$file" 2>&1 || true
        for _ in $(seq 100); do
            [ -s "$work/launched-$n" ] && break
            sleep 0.1
        done
        got=$(cat "$work/launched-$n" 2>/dev/null || true)
        [ "$got" = "$prefix/bin/zandrith-quillmark|$file|" ] ||
            fail "a prefix with \"$c\": GLib started \"$got\" from Exec=$(sed -n 's/^Exec=//p' "$entry")"
    done
    # The standard prefixes however they are spelled (cmake --install takes
    # them as given), and one that only looks like them.
    while read -r given want; do
        entry=$work/standard.desktop
        cp "$src/desktop/linux/$id.desktop" "$entry"
        cmake -DCMAKE_INSTALL_PREFIX="$given" -Dzandrith_entry="$entry" -P "$src/desktop/linux/entry_exec.cmake"
        got=$(sed -n 's/^Exec=//p' "$entry")
        [ "$got" = "$want %F" ] || fail "PREFIX=$given: the entry starts $got, not $want"
    done <<'EOF'
/usr/local/ zandrith-quillmark
/usr/./local zandrith-quillmark
/usr//local// zandrith-quillmark
/usr/ zandrith-quillmark
/usr/local/bin /usr/local/bin/bin/zandrith-quillmark
/usr/lib/.. zandrith-quillmark
/usr/local/zandrith/.. zandrith-quillmark
/usr/local/zandrith/ /usr/local/zandrith/bin/zandrith-quillmark
/opt/a"b "/opt/a\\"b/bin/zandrith-quillmark"
/opt/a`b "/opt/a\\`b/bin/zandrith-quillmark"
/opt/a$b "/opt/a\\$b/bin/zandrith-quillmark"
EOF
}

refused_case() {
    cd "$work"
    # A relative prefix would install into whatever folder make runs in.
    out=$(run_make install PREFIX=relative/prefix 2>&1) && fail "a relative prefix was taken"
    echo "$out" | grep -q 'PREFIX must be an absolute folder' || fail "a relative prefix: $out"
    [ -e "$src/relative" ] || [ -e "$work/relative" ] && fail "a relative prefix made a folder"
    # A line break in the prefix would end the entry's Exec line.
    bad="$work/bad
Exec=/bin/false"
    out=$(run_make install PREFIX="$bad" 2>&1) && fail "a prefix with a line break was taken"
    echo "$out" | grep -q 'control character' || fail "a prefix with a line break: $out"
    [ -e "$bad" ] && fail "a prefix with a line break was written to"
    # A tab or a delete is no better.
    for c in "$(printf '\t')" "$(printf '\177')"; do
        out=$(run_make install PREFIX="$work/bad${c}prefix" 2>&1) && fail "a prefix with a control character was taken"
        echo "$out" | grep -q 'control character' || fail "a prefix with a control character: $out"
        [ -e "$work/bad${c}prefix" ] && fail "a prefix with a control character was written to"
    done
    # Nothing installed.
    out=$(run_make uninstall PREFIX="$work/empty" 2>&1) && fail "an uninstall of nothing succeeded"
    echo "$out" | grep -q 'nothing of ours is installed' || fail "an uninstall of nothing: $out"

    # A manifest line that reaches out of the prefix: nothing is removed.
    prefix=$work/p/prefix
    run_make install PREFIX="$prefix" >/dev/null || { fail "make install failed"; return; }
    manifest=$prefix/share/zandrith/install-manifest.txt
    cp "$manifest" "$work/manifest"
    echo kept >"$work/p/victim"
    while read -r line; do
        cp "$work/manifest" "$manifest"
        echo "$line" >>"$manifest"
        before=$(snapshot "$work/p")
        out=$(run_make uninstall PREFIX="$prefix" 2>&1) && fail "the line \"$line\" was taken"
        echo "$out" | grep -q 'nothing was removed' || fail "the line \"$line\": $out"
        [ "$(snapshot "$work/p")" = "$before" ] || fail "the line \"$line\" removed something"
    done <<'EOF'
file ../victim
file share/../../victim
folder ..
cache ../victim made 0
parent ./../..x
parent ..
removed victim
EOF
    cp "$work/manifest" "$manifest"
    run_make uninstall PREFIX="$prefix" >/dev/null || fail "the manifest as written could not be removed"
    [ "$(ls -A "$work/p")" = victim ] || fail "the uninstall left $(ls -A "$work/p")"

    # A folder where a file goes stops the install half-way; what it copied
    # until then is removed by make uninstall.
    prefix=$work/q/prefix
    mkdir -p "$prefix/share/man/man1/zandrith.1"
    echo mine >"$prefix/share/man/man1/zandrith.1/page"
    before=$(snapshot "$work/q")
    out=$(run_make install PREFIX="$prefix" 2>&1) && fail "an install over a folder in the way succeeded"
    echo "$out" | grep -q "zandrith.1 could not be installed" || fail "an install over a folder in the way: $out"
    [ -x "$prefix/bin/zandrith" ] || fail "the install stopped before the first file"
    out=$(run_make uninstall PREFIX="$prefix" 2>&1) || fail "the install stopped half-way could not be removed: $out"
    if [ "$(snapshot "$work/q")" != "$before" ]; then
        fail "the install stopped half-way, removed, did not leave the prefix as it was:"
        diff <(echo "$before") <(snapshot "$work/q") | head
    fi
}

opened_case() {
    if [ -z "${DISPLAY:-}" ]; then
        echo "skipped: no display (run under xvfb-run -a)"
        exit 77
    fi
    # A prefix the entry has to quote, off PATH.
    prefix="$work/Zandrith (test) prefix"
    run_make install PREFIX="$prefix" >/dev/null || { fail "make install failed"; return; }
    # Another program that takes CR3s, in a data folder after the prefix's:
    # what the file manager opens when the window's entry is not found.
    decoy=$work/decoy
    mkdir -p "$decoy/share/applications" "$decoy/bin"
    printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$decoy" >"$decoy/bin/decoy"
    chmod 755 "$decoy/bin/decoy"
    printf '[Desktop Entry]\nType=Application\nName=Decoy\nExec=%s/bin/decoy %%F\nMimeType=image/x-canon-cr2;image/x-canon-cr3;\n' \
        "$decoy" >"$decoy/share/applications/decoy.desktop"
    update-desktop-database -q "$decoy/share/applications"
    mkdir -p "$work/in" "$work/home" "$work/config" "$work/config-dirs" "$work/data" "$work/run"
    chmod 700 "$work/run"
    "$fixture" --format cr3 --body "EOS R" --width 512 --height 384 "$work/in/IMG_0001.CR3" >/dev/null
    path=$(echo "$PATH" | tr ':' '\n' | grep -vxF "$prefix/bin" | paste -sd:)
    env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$path" HOME="$work/home" \
        XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config-dirs" XDG_DATA_HOME="$work/data" \
        XDG_DATA_DIRS="$prefix/share:$decoy/share:/usr/share" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 \
        dbus-run-session -- "$0" opened-inner "$work" "$prefix" || failures=$((failures + 1))
}

case $case in
roundtrip) roundtrip_case ;;
destdir) destdir_case ;;
refused) refused_case ;;
entry) entry_case ;;
opened) opened_case ;;
*)
    echo "usage: make_install_test.sh roundtrip|destdir|entry|refused|opened SOURCE-DIR BUILD-DIR FIXTURE-WRITER" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "make install $case: passed"
