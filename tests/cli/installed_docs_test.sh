#!/bin/sh
# The manual pages and the completion as an install puts them: where man and
# bash-completion look, and found there by name.
# Usage: installed_docs_test.sh BUILD_DIR
set -eu
prefix=$(mktemp -d /tmp/zandrith-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
status=0
for f in share/man/man1/zandrith.1 share/man/man1/zandrith-quillmark.1 \
         share/bash-completion/completions/zandrith share/bash-completion/completions/zandrith-quillmark; do
    [ -s "$prefix/$f" ] || { echo "missing: $f"; status=1; }
done
for page in zandrith zandrith-quillmark; do
    found=$(MANPATH="$prefix/share/man" man -w "$page" 2>&1) || true
    [ "$found" = "$prefix/share/man/man1/$page.1" ] || { echo "man -w $page: $found"; status=1; }
    said=$(MANPATH="$prefix/share/man" MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null) || true
    [ -z "$said" ] || { echo "man $page: $said"; status=1; }
done
# bash-completion sources the file named for the command being completed.
for command in zandrith zandrith-quillmark; do
    got=$(bash -c ". '$prefix/share/bash-completion/completions/$command' && complete -p $command") || true
    case "$got" in
        "complete -o default -F _zandrith"*" $command") ;;
        *) echo "completion of $command: $got"; status=1 ;;
    esac
done
exit $status
