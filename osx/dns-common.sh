# shellcheck shell=sh # sourced by the helpers, never run on its own
# What set_dns, reset_dns and get_dns share: where the host's resolver settings live and which
# of the two mechanisms is in use.
#
# Plain resolv.conf: the service's file replaces the host's one in a single rename (in place
# when the file is a mount point and cannot be renamed over). It carries the host's original
# lines as "#corvale-orig " comments, "#corvale-link TARGET" when the original was a symbolic
# link, and "#corvale-none" when there was none, so the original survives a crash or a reboot
# with no file of its own and comes back in one rename as well (or the absence of one).
#
# systemd-resolved (the original names the 127.0.0.53 stub and resolvectl exists): the
# service's servers and domains go on its tunnel link, and die with the link. The links that
# set_dns changed are recorded, one name a line, so that reset_dns reverts those and no other.
#
# RESOLV_CONF names another file than /etc/resolv.conf, RESOLVED_LINKS another record than
# /run/.corvale-resolved-links; the service itself never sets them.

conf=${RESOLV_CONF:-/etc/resolv.conf}
links=${RESOLVED_LINKS:-/run/.corvale-resolved-links}
MARK='# Written by the tunnel service; the host'"'"'s own settings follow and come back with it.'
ORIG='#corvale-orig '
LINK='#corvale-link '
NONE='#corvale-none'

ours_in_force() {
    [ -f "$conf" ] && head -n 1 "$conf" | grep -qxF "$MARK"
}

# The host's own resolv.conf lines, also while the service's are in force.
original_lines() {
    if ours_in_force; then
        sed -n "s/^$ORIG//p" "$conf"
    elif [ -e "$conf" ]; then
        cat "$conf"
    fi
}

original_link() {
    if ours_in_force; then
        sed -n "s/^$LINK//p" "$conf" | head -n 1
    elif [ -L "$conf" ]; then
        readlink "$conf"
    fi
}

# The host had no resolv.conf of its own (not even a dangling link).
original_absent() {
    if ours_in_force; then
        grep -qxF "$NONE" "$conf"
    else
        [ ! -e "$conf" ] && [ ! -L "$conf" ]
    fi
}

uses_resolved() {
    ! ours_in_force && command -v resolvectl >/dev/null 2>&1 &&
        original_lines | grep -Eq '^[[:space:]]*nameserver[[:space:]]+127\.0\.0\.5[34]([[:space:]]|$)'
}

# A file bound over another (a container's resolv.conf, say) is a mount point of its own.
is_mount_point() {
    awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null
}

# Puts the text $1 in force as $conf in one rename of a file written beside it; a file that is
# itself a mount point cannot be renamed over and is rewritten in place: the new text goes over
# the old one in a single write, and only then is the file cut to its length. It is never empty
# on the way, and an interruption before that write leaves the old text whole.
install_conf() {
    if is_mount_point "$conf"; then
        _len=$(printf '%s\n' "$1" | wc -c) || return
        # Quiet but for its errors, which say why the file could not be written.
        printf '%s\n' "$1" | dd of="$conf" bs=1M count=1 iflag=fullblock conv=notrunc status=none &&
            truncate -s "$_len" "$conf"
        return
    fi
    _tmp=$(mktemp "$(dirname "$conf")/.resolv.conf.corvale.XXXXXX") || return
    if printf '%s\n' "$1" >"$_tmp" && chmod 644 "$_tmp" && mv -fT "$_tmp" "$conf"; then
        return 0
    fi
    rm -f "$_tmp"
    return 1
}

# Adds the link $1 to the record of links whose resolved settings are ours (in one rename).
record_link() {
    if [ -f "$links" ] && grep -qxF -- "$1" "$links"; then
        return 0
    fi
    _tmp=$(mktemp "$links.XXXXXX") || return
    if { [ ! -f "$links" ] || cat "$links"; } >"$_tmp" && echo "$1" >>"$_tmp" &&
        mv -fT "$_tmp" "$links"; then
        return 0
    fi
    rm -f "$_tmp"
    return 1
}

# Puts a symbolic link to $1 in force as $conf in one rename.
install_link() {
    _tmp=$(mktemp -u "$(dirname "$conf")/.resolv.conf.corvale.XXXXXX") || return
    if ln -s "$1" "$_tmp" && mv -fT "$_tmp" "$conf"; then
        return 0
    fi
    rm -f "$_tmp"
    return 1
}
