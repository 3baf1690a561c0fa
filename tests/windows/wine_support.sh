# Shared by the Windows test scripts: a work folder with a private wine prefix, both removed at
# the end, the pass/fail tally, and running Windows programs with their output captured.
# shellcheck shell=bash

# start_wine_tests NAME: makes $work, a fresh 64-bit wine prefix in it, and sets $temp_windows
# and $temp_unix to wine's temporary folder (which must be empty again at the end of a test).
start_wine_tests() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts to install .NET or HTML support
    unset DISPLAY WAYLAND_DISPLAY WINEPATH
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    trap finish_wine_tests EXIT

    local prefix_started=$SECONDS
    wine wineboot --init > "$work/wineboot.log" 2>&1
    "$wineserver" -w
    echo "# wine prefix created in $((SECONDS - prefix_started)) s"
    temp_windows=$(wine cmd /c 'echo %TEMP%' 2> /dev/null | tr -d '\r\n')
    temp_unix=$WINEPREFIX/drive_c/${temp_windows#[Cc]:\\}
    temp_unix=${temp_unix//\\//}
    mkdir -p "$temp_unix"
    [[ -d $temp_unix ]] || { echo "wine's temporary folder ($temp_windows) not found"; exit 1; }
}

finish_wine_tests() {
    "$wineserver" -k > /dev/null 2>&1
    "$wineserver" -w > /dev/null 2>&1
    # The wine server's socket folder for this prefix, named after the prefix's device and inode.
    if [[ -d $WINEPREFIX ]]; then
        local socket dir
        socket=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
        for dir in "${TMPDIR:-/tmp}"/wine-* /tmp/wine-* /tmp/.wine-"$(id -u)"; do
            [[ -d $dir/$socket ]] || continue
            rm -rf "${dir:?}/$socket"
            rmdir "$dir" 2> /dev/null
        done
    fi
    rm -rf "$work"
}

passed=0
failed=0
pass() {
    echo "ok - $1"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL - $1"
    shift
    local detail
    for detail in "$@"; do printf '    %s\n' "$detail"; done
    failed=$((failed + 1))
}
# check NAME COMMAND...: passes when the command succeeds; its output is the failure's detail.
check() {
    local name=$1 detail
    shift
    if detail=$("$@" 2>&1); then pass "$name"; else fail "$name" "$detail"; fi
}

# The Windows form of a path: wine's Z: drive is the Unix root.
windows_path() { local path=$1; printf 'Z:%s' "${path//\//\\}"; }

# Runs a Windows program; stdout and stderr (CR LF turned into LF) go to $work/out and $work/err.
run() {
    timeout 600 wine "$@" > "$work/out.raw" 2> "$work/err.raw"
    status=$?
    tr -d '\r' < "$work/out.raw" > "$work/out"
    tr -d '\r' < "$work/err.raw" > "$work/err"
}
has_line() { grep -qxF -- "$1" "$work/out"; }

# Ends the tally: "N passed, N failed", status 1 on any failure.
finish_tally() {
    echo "# $1 took $((SECONDS - started)) s"
    echo "$passed passed, $failed failed"
    ((failed == 0))
}
