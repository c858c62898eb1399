# shellcheck shell=sh
# ensure_packages PKG...: installs the Debian packages among PKG... that are
# not installed yet, quietly and without asking, as root or through sudo;
# with nothing missing it does nothing and prints nothing. Where it cannot
# install them (no apt-get, or neither root nor sudo) it names them and
# returns non-zero. POSIX sh, so that tools/setup.sh can use it too.
#
# apt-get update runs once per run: ULBO_APT_UPDATED marks it in this process
# and its children, and where ULBO_APT_STAMP names a file, a line in that
# file marks it for every script of the run (sibling processes included).
ensure_packages() {
    # shellcheck disable=SC3043 # dash and bash, where this runs, have local
    local missing pkg as_root
    missing=
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $pkg"
    done
    [ -n "$missing" ] || return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "missing packages:$missing (no apt-get here to install them)" >&2
        return 1
    fi
    if [ "$(id -u)" -eq 0 ]; then
        as_root=
    elif command -v sudo >/dev/null 2>&1; then
        as_root=sudo
    else
        echo "missing packages:$missing; as root: apt-get install$missing" >&2
        return 1
    fi
    echo "installing:$missing"
    # Waits for another apt or dpkg to finish rather than failing at once.
    if [ -z "${ULBO_APT_UPDATED:-}" ] &&
        ! { [ -n "${ULBO_APT_STAMP:-}" ] && [ -s "$ULBO_APT_STAMP" ]; }; then
        $as_root apt-get update -qq -o DPkg::Lock::Timeout=600 </dev/null ||
            return 1
        ULBO_APT_UPDATED=1
        export ULBO_APT_UPDATED
        if [ -n "${ULBO_APT_STAMP:-}" ]; then
            echo updated >"$ULBO_APT_STAMP"
        fi
    fi
    # shellcheck disable=SC2086 # one word per package name
    $as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 $missing </dev/null
}

# ensure_ja_locale: generates the ja_JP.UTF-8 locale if it is missing (needs
# the locales package and root). Listed in locale.gen, so that a later
# locale-gen keeps it. The terminal tests and the Windows tests (code page
# 932 under Wine) run in it.
ensure_ja_locale() {
    locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8' && return 0
    ensure_packages locales || return 1
    sed -i 's/^# *\(ja_JP\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ja_JP\.UTF-8 UTF-8' /etc/locale.gen ||
        echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen
    locale-gen >/dev/null
}
