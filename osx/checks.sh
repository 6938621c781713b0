# shellcheck shell=sh # sourced by the helpers, never run on its own
# Checks shared by the helper scripts: every argument that reaches a command is first proven to
# be what its place expects, so that no text can turn into an option or another command. Also the
# numbers and names that mark what the helpers put on the host as the service's own.

# A refused argument: one line on standard error, the helper's own head (refusing, which the
# helper sets before its first check) and what was refused; exit 64, with nothing changed.
refuse() {
    # shellcheck disable=SC2154 # set by the helper that sources this file
    echo "$refusing $*" >&2
    exit 64
}

# Decimal octet form of an IPv4 address, exactly four parts of 0-255.
is_ipv4() {
    case $1 in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    _ifs=$IFS
    IFS=.
    # shellcheck disable=SC2086 # split on the dots on purpose; the text holds no glob character
    set -- $1
    IFS=$_ifs
    [ $# -eq 4 ] || return 1
    for _o; do
        # A leading zero would read as octal to some tools.
        case $_o in 0?*) return 1 ;; esac
        [ ${#_o} -le 3 ] && [ "$_o" -le 255 ] || return 1
    done
}

# IPv6 address text: hex digits, colons and (for an embedded IPv4 tail) dots, at least two
# colons; iproute2 refuses what is still malformed.
is_ipv6() {
    case $1 in
    '' | *[!0-9a-fA-F:.]* | *:*:*:*:*:*:*:*:*:*) return 1 ;;
    *:*:*) [ ${#1} -le 45 ] ;;
    *) return 1 ;;
    esac
}

is_ip() {
    is_ipv4 "$1" || is_ipv6 "$1"
}

# The service's tunnel interfaces.
is_tun_name() {
    case $1 in
    utun | utun*[!0-9]*) return 1 ;;
    utun*) [ ${#1} -le 15 ] ;;
    *) return 1 ;;
    esac
}

# Any interface name the kernel allows that cannot be read as an option.
is_ifname() {
    case $1 in
    '' | [!A-Za-z0-9]* | *[!A-Za-z0-9_.@-]*) return 1 ;;
    *) [ ${#1} -le 15 ] ;;
    esac
}

# A prefix length for the family (32 or 128 at most), decimal without a sign.
is_prefix() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    esac
    [ ${#1} -le 3 ] && [ "$1" -le "$2" ]
}

# Read by the helpers that source this file, not here; shellcheck looks at one file at a time.
# shellcheck disable=SC2034
{
    # The iproute2 protocol number that marks every route the service adds (and the DNS
    # redirect's route in its own table), so that deleting or flushing by it never touches the
    # host's own routes.
    ROUTE_PROTO=147
    # The firewall of set_fw and reset_fw: the one nftables table (family inet) that is ours, the
    # packet mark of redirected DNS, and the route table and the preference of the ip rule that
    # take marked packets into the tunnel. A rule or route of someone else under the same numbers
    # is told apart by our rule's exact selector and our route's protocol number.
    FW_TABLE=corvale
    FW_MARK=0x4356
    FW_RTABLE=17238
    FW_RPREF=17238
}
