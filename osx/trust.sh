# shellcheck shell=sh # sourced by the helpers, never run on its own
# The helpers' one trust check, for what a helper sources or runs itself (the service checks each
# helper it runs by the same rule): only what root owns and no one else may write, and so every
# directory above it (a sticky one such as /tmp aside).
#
# A helper needs this file before it has the check, so it takes it by a fixed rule instead: the
# file trust.sh in the directory that its own directory resolves to, a regular file (not a link)
# that root owns and neither group nor others may write. Those directories are the helper's own,
# already held to the rule above by whoever ran it, so the file alone is left to look at:
#
#   trust=$(readlink -f -- "$dir")/trust.sh
#   [ -n "$(find "$trust" -maxdepth 0 -type f -user 0 ! -perm /022 2>/dev/null)" ] || ...
#   . "$trust"

# Resolves the path $1 and checks the resolved one. It is left in $trusted_path, and that, never
# the path as given, is what the caller then sources or runs: a link on the way that someone
# swaps after the check changes nothing.
trusted() {
    trusted_path=
    _t=$(readlink -f -- "$1") && [ -f "$_t" ] || return 1
    _resolved=$_t
    # The file and every directory above it, looked at in one stat.
    set -- "$_t"
    while [ "$_t" != / ]; do
        _t=${_t%/*}
        [ -n "$_t" ] || _t=/
        set -- "$@" "$_t"
    done
    stat -c '%u %a %F' -- "$@" 2>/dev/null | awk -v n=$# '
        {
            m = $2
            w = substr(m, length(m) - 1, 1) % 4 >= 2 || substr(m, length(m), 1) % 4 >= 2
            sticky = $3 == "directory" && length(m) == 4 && substr(m, 1, 1) % 2 == 1
            if ($1 != 0 || (w && !sticky))
                bad = 1
        }
        END { exit bad || NR != n }' || return 1
    # shellcheck disable=SC2034 # read by the caller, which sources or runs this path
    trusted_path=$_resolved
}

# Ends the helper with its message unless $1 passes the check; the caller then sources
# "$trusted_path".
check_source() {
    trusted "$1" && return
    echo "${0##*/}: not sourced, not trusted: $1" >&2
    exit 1
}
