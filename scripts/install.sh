#!/bin/sh
# `make install` and `make uninstall`:
#
#   scripts/install.sh install RELEASE-BUILD-DIR
#   scripts/install.sh uninstall
#
# PREFIX (default /usr/local) and DESTDIR come from the environment.
#
# install: the release build's install, stripped, is staged in a folder of
# its own and then copied into DESTDIR/PREFIX, each file under a temporary
# name renamed into place, so that a program running from the prefix keeps
# its old file whole. A manifest under the prefix lists every file copied,
# every folder made and every cache brought up to date, so that uninstall
# needs nothing else: the build tree may be gone. An install over an earlier
# one removes that one first. Without DESTDIR, the desktop database and the
# icon cache of the prefix are brought up to date where their tools are
# installed; a tree staged into DESTDIR leaves that to whoever installs it
# (a package's own triggers), as its caches would be written over theirs.
#
# uninstall: removes what the manifest lists, then the folders the install
# made, where they are empty; a cache the install made goes with it unless
# another program has written it since, and one that was there before is
# brought up to date again.
set -eu

manifest_name=share/zandrith/install-manifest.txt
me=zandrith

fail() {
    echo "$me: $*" >&2
    exit 1
}

# The prefix, without a trailing slash, and the root the files go under:
# DESTDIR, then the prefix.
prefix=${PREFIX:-/usr/local}
case $prefix in
/*) ;;
*) fail "PREFIX must be an absolute folder, not \"$prefix\"" ;;
esac
while [ "${prefix%/}" != "$prefix" ]; do prefix=${prefix%/}; done
dest=${DESTDIR:-}
root=$dest$prefix
manifest=$root/$manifest_name

# A manifest line's path, taken under the prefix: it must not climb out.
inside() {
    case /$1/ in
    */../*) return 1 ;;
    esac
}

# The tool that writes a cache, and its run over the cache's folder.
cache_tool() {
    case $1 in
    */mimeinfo.cache) echo update-desktop-database ;;
    */icon-theme.cache) echo gtk-update-icon-cache ;;
    esac
}
refresh_cache() {
    case $1 in
    */mimeinfo.cache) update-desktop-database -q "$(dirname "$1")" ;;
    */icon-theme.cache) gtk-update-icon-cache -q -t -f "$(dirname "$1")" ;;
    esac
}

checksum() {
    sha256sum "$1" | cut -d' ' -f1
}

uninstall() {
    [ -f "$manifest" ] || fail "nothing of ours is installed in $root (no $manifest_name)"
    work=$(mktemp -d "${TMPDIR:-/tmp}/zandrith-uninstall-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    grep -v '^#' "$manifest" >"$work/manifest" || true
    # Every line is checked before anything is removed.
    while read -r kind path rest; do
        case $kind in
        file | folder | cache) inside "$path" ;;
        parent) [ -z "$(printf '%s' "$path" | sed 's|^\.||; s|/\.\.||g')" ] ;;
        *) false ;;
        esac || fail "$manifest: the line \"$kind $path\" names nothing this install made; nothing was removed"
    done <"$work/manifest"

    removed=0
    while read -r kind path rest; do
        [ "$kind" = file ] || continue
        if [ -f "$root/$path" ]; then
            rm -f "$root/$path"
            removed=$((removed + 1))
        fi
    done <"$work/manifest"
    while read -r kind path how sum; do
        [ "$kind" = cache ] || continue
        cache=$root/$path
        if [ "$how" = made ] && { [ ! -f "$cache" ] || [ "$(checksum "$cache")" = "$sum" ]; }; then
            rm -f "$cache"
        elif [ -d "$(dirname "$cache")" ]; then
            refresh_cache "$cache" || echo "$me: $cache could not be brought up to date" >&2
        fi
    done <"$work/manifest"
    rm -f "$manifest"
    # The folders made, deepest first, then the prefix and the parents made
    # above it; each only when empty.
    sed -n 's/^folder //p' "$work/manifest" | LC_ALL=C sort -r >"$work/folders"
    while read -r path; do
        rmdir "$root/$path" 2>/dev/null || true
    done <"$work/folders"
    sed -n 's/^parent //p' "$work/manifest" | LC_ALL=C sort >"$work/parents"
    while read -r path; do
        p=$prefix
        up=${path#.}
        while [ -n "$up" ]; do
            up=${up#/..}
            p=${p%/*}
        done
        rmdir "$dest$p" 2>/dev/null || true
    done <"$work/parents"
    echo "$me: removed $removed files from $root"
}

install() {
    build=$1
    work=$(mktemp -d "${TMPDIR:-/tmp}/zandrith-install-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # DESTDIR is cmake's too: the stage is this run's own.
    if ! DESTDIR=$work/stage cmake --install "$build" --prefix "${prefix:-/}" --strip >"$work/log" 2>&1; then
        cat "$work/log" >&2
        fail "the install from $build failed; nothing was copied into ${root:-/}"
    fi
    # Its warnings, without the list of files.
    grep -v '^-- ' "$work/log" >&2 || true
    staged=$work/stage$prefix

    if [ -f "$manifest" ]; then
        PREFIX=${prefix:-/} DESTDIR=$dest "$0" uninstall >/dev/null
    fi

    # The prefix and the parents of it that are not there yet, as paths
    # from the prefix (".", "./..", ...).
    : >"$work/parents"
    above=$prefix
    rel=.
    while [ -n "$above" ] && [ ! -d "$dest$above" ]; do
        echo "parent $rel" >>"$work/parents"
        # Staged, the folders above the prefix are the stage's, not those of
        # the root the tree is copied to: an uninstall there must not take
        # an empty /opt with it.
        [ -z "$dest" ] || break
        above=${above%/*}
        rel=$rel/..
    done
    mkdir -p "${root:-/}"

    (cd "$staged" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/folders"
    (cd "$staged" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/files"
    {
        echo "# What \`make install\` put under ${prefix:-/}, for \`make uninstall PREFIX=...\`:"
        echo "# each file it copied, each folder it made and each cache it brought up to date."
        sed 's/^/file /' "$work/files"
        cat "$work/parents"
    } >"$work/manifest"
    while read -r path; do
        if [ ! -d "$root/$path" ]; then
            mkdir "$root/$path"
            echo "folder $path" >>"$work/manifest"
        fi
    done <"$work/folders"
    # In place before the first file, so that an install stopped half-way
    # can still be removed.
    cp "$work/manifest" "$manifest.new"
    mv -f -T "$manifest.new" "$manifest"

    count=0
    while read -r path; do
        target=$root/$path
        temporary=$(dirname "$target")/.$(basename "$target").install-$$
        if ! cp "$staged/$path" "$temporary" || ! mv -f -T "$temporary" "$target"; then
            rm -f "$temporary"
            fail "$target could not be installed; make uninstall removes what was"
        fi
        count=$((count + 1))
    done <"$work/files"

    if [ -z "$dest" ]; then
        for cache in share/applications/mimeinfo.cache share/icons/hicolor/icon-theme.cache; do
            command -v "$(cache_tool "$cache")" >/dev/null || continue
            how=updated
            [ -e "$root/$cache" ] || how=made
            if refresh_cache "$root/$cache" && [ -f "$root/$cache" ]; then
                echo "cache $cache $how $(checksum "$root/$cache")" >>"$work/manifest"
            else
                echo "$me: $(cache_tool "$cache") could not bring $root/$cache up to date" >&2
            fi
        done
        cp "$work/manifest" "$manifest.new"
        mv -f -T "$manifest.new" "$manifest"
    fi
    echo "$me: installed $count files into ${root:-/} (listed in $manifest_name there)"
}

case ${1:-} in
install) install "${2:?the release build folder}" ;;
uninstall) uninstall ;;
*)
    echo "usage: $0 install RELEASE-BUILD-DIR | uninstall (PREFIX and DESTDIR from the environment)" >&2
    exit 2
    ;;
esac
