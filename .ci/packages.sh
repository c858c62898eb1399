# Installs the Debian packages among "$@" that are not installed yet.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" ||
            missing+=("$pkg")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    if [ -z "${ULBO_APT_UPDATED:-}" ]; then
        apt-get update -qq
        export ULBO_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}
