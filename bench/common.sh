# Shared helpers for the benchmark scripts (sourced, not run).

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# install_peers CMD:PACKAGE ... - installs the Debian package for every
# command that is missing ("time" means /usr/bin/time).
install_peers() {
    local missing=() item cmd pkg
    for item in "$@"; do
        cmd="${item%%:*}"
        pkg="${item#*:}"
        if [[ "$cmd" == time ]]; then
            [[ -x /usr/bin/time ]] || missing+=(time)
        elif ! command -v "$cmd" >/dev/null 2>&1; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}" >&2
        local sudo=""
        [[ $(id -u) -eq 0 ]] || sudo=sudo
        $sudo apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
            "${missing[@]}" >&2
    fi
}

# find_deduce - prints the path of the deduce binary, building the release
# configuration first if it is missing. $DEDUCE overrides.
find_deduce() {
    if [[ -n "${DEDUCE:-}" ]]; then
        [[ -x "$DEDUCE" ]] || { echo "DEDUCE=$DEDUCE is not executable" >&2; return 1; }
        echo "$(cd "$(dirname "$DEDUCE")" && pwd)/$(basename "$DEDUCE")"
        return 0
    fi
    local bin="$repo/build/release/deduce"
    if [[ ! -x "$bin" ]]; then
        if [[ -f "$repo/CMakeLists.txt" ]]; then
            echo "building $bin ..." >&2
            if ! { cmake -S "$repo" -B "$repo/build/release" -DCMAKE_BUILD_TYPE=Release &&
                   cmake --build "$repo/build/release" -j2; } >&2; then
                echo "warning: building deduce failed" >&2
                return 1
            fi
        else
            echo "warning: $repo/CMakeLists.txt not found; cannot build deduce" >&2
            return 1
        fi
    fi
    [[ -x "$bin" ]] || return 1
    echo "$bin"
}
