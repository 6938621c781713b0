# The program of set_fw: checks every line of the rules file and writes the nft transaction that
# replaces our table. Variables: ifname (the tunnel interface), mode ("no", "yes" or "redirect"),
# table (our table's name), mark (the packet mark of redirected DNS), rules (the rules file's
# path), onlink (the networks of the host's addresses outside the tunnel, "address/prefix"
# separated by spaces), part ("filter" for the table without the chains of the DNS redirect,
# which need the kernel's NAT; "fence" for the fence, whose lines are outbound allowances that
# alone pass outside the tunnel; otherwise the whole table); standard input: the host's own DNS
# servers that "redirect" sends into the tunnel, one a line. Exits non-zero, writing nothing, on
# the first bad line or server. Every field is matched against a closed form, so no text of the
# file can reach nft as anything but an address, a number or one of the fixed words.
function ip4ok(a,   n, p, i) {
    n = split(a, p, ".")
    if (n != 4)
        return 0
    for (i = 1; i <= 4; i++)
        if (p[i] !~ /^[0-9]+$/ || length(p[i]) > 3 || p[i] + 0 > 255)
            return 0
    return 1
}
function groups(s,   n, p, i) {
    if (s == "")
        return 0
    n = split(s, p, ":")
    for (i = 1; i <= n; i++)
        if (p[i] !~ /^[0-9a-fA-F]+$/ || length(p[i]) > 4)
            return -1
    return n
}
function ip6ok(a,   n, dbl, l, r) {
    if (a !~ /^[0-9a-fA-F:.]+$/ || index(a, ":") == 0)
        return 0
    if (index(a, ".") > 0) {
        # A dotted IPv4 tail stands for the last two groups.
        if (!match(a, /:[^:]*$/) || !ip4ok(substr(a, RSTART + 1)))
            return 0
        a = substr(a, 1, RSTART) "0:0"
    }
    dbl = index(a, "::")
    if (dbl == 0)
        return groups(a) == 8
    if (index(substr(a, dbl + 1), "::") > 0)
        return 0
    l = groups(substr(a, 1, dbl - 1))
    r = groups(substr(a, dbl + 2))
    return l >= 0 && r >= 0 && l + r <= 7
}
function number(s, max) {
    return s ~ /^[0-9]+$/ && length(s) <= 5 && s + 0 <= max
}
function range(lo, hi) {
    return lo == hi ? lo + 0 : (lo + 0) "-" (hi + 0)
}
function printrep(text,   n, p, i) {
    n = split(text, p, "\n")
    for (i = 1; i <= n; i++)
        print "    " p[i]
}
# The DHCP allowances, ahead of the shortcut for replies: a renewal is unicast to the server and
# its answer comes back as the reply of that exchange, which the lines must not judge. A client
# sends only to the broadcast address, the DHCPv6 servers' group, link-local servers and the
# networks of the host's own addresses (the server or a relay is on the link); anything else is
# not DHCP, even from port 68 (which any user may take where unprivileged ports start low), and
# meets the lines. What comes to the client ports passes from anywhere: the host may have no
# address on the link yet.
function dhcp(chain,   n, p, i, a, pre, v6, seen) {
    if (chain == "input") {
        print "    udp sport 67 udp dport 68 accept"
        print "    udp sport 547 udp dport 546 accept"
        return
    }
    print "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept"
    print "    ip6 daddr { ff02::1:2, fe80::/10 } udp sport 546 udp dport 547 accept"
    n = split(onlink, p, " ")
    for (i = 1; i <= n; i++) {
        a = p[i]
        if (index(a, "/") == 0 || a in seen)
            continue
        seen[a] = 1
        pre = substr(a, index(a, "/") + 1)
        a = substr(a, 1, index(a, "/") - 1)
        v6 = index(a, ":") > 0
        # An address of a form not understood gives no allowance; link-local ones are covered.
        if ((v6 ? !ip6ok(a) : !ip4ok(a)) || !number(pre, v6 ? 128 : 32) ||
            tolower(a) ~ /^fe[89ab]/)
            continue
        if (v6)
            print "    ip6 daddr " a "/" (pre + 0) " udp sport 546 udp dport 547 accept"
        else
            print "    ip daddr " a "/" (pre + 0) " udp sport 68 udp dport 67 accept"
    }
}
# The outbound lines, which the host's own packets meet in the output chain and forwarded ones in
# the forward chain; with local DNS blocked, the flagged allowances and then the block of port 53
# come first.
function outbound(   i) {
    if (mode == "yes") {
        for (i = 1; i <= nflagged; i++)
            print "    " flagged[i]
        print "    meta l4proto { tcp, udp } th dport 53 drop"
    }
    for (i = 1; i <= nout; i++)
        print "    " outb[i]
}
function bad(why) {
    printf "set_fw: line %d: %s\n", line, why > "/dev/stderr"
    failed = 1
    exit 1
}
BEGIN {
    line = 0
    nout = nin = nflagged = 0
    while ((st = (getline text < rules)) > 0) {
        line++
        if (length(text) > 255 || text !~ /^[A-Za-z0-9.:\/;]*$/)
            bad("bad characters or too long")
        if (split(text, f, ";") != 7)
            bad("not seven fields")
        if (f[1] == "allow")
            verdict = "accept"
        else if (f[1] == "block")
            verdict = "drop"
        else
            bad("bad action")
        if (f[2] != "in" && f[2] != "out")
            bad("bad direction")
        if (f[3] != "true" && f[3] != "false")
            bad("bad flag")
        if (part == "fence" && (f[1] != "allow" || f[2] != "out"))
            bad("the fence takes outbound allowances only")
        host = f[4]
        prefix = ""
        if (index(host, "/") > 0) {
            prefix = substr(host, index(host, "/") + 1)
            host = substr(host, 1, index(host, "/") - 1)
        }
        v6 = index(host, ":") > 0
        if (v6 ? !ip6ok(host) : !ip4ok(host))
            bad("bad address")
        if (index(f[4], "/") > 0 && !number(prefix, v6 ? 128 : 32))
            bad("bad prefix")
        m = (v6 ? "ip6" : "ip") (f[2] == "out" ? " daddr " : " saddr ") f[4]
        proto = f[5]
        lo = f[6]
        hi = f[7]
        if ((lo == "") != (hi == ""))
            bad("one port of a range missing")
        if (proto == "") {
            if (lo != "")
                bad("ports without a protocol")
        } else if (proto == "tcp" || proto == "udp") {
            if (lo == "")
                m = m " meta l4proto " proto
            else if (!number(lo, 65535) || !number(hi, 65535) || lo + 0 < 1 || lo + 0 > hi + 0)
                bad("bad port range")
            else
                m = m " " proto " dport " range(lo, hi)
        } else if (proto == "icmp" || proto == "icmpv6") {
            if (v6 != (proto == "icmpv6"))
                bad("ICMP protocol of the other address family")
            if (lo == "")
                m = m " meta l4proto " (v6 ? "ipv6-icmp" : "icmp")
            else if (!number(lo, 255) || !number(hi, 255) || lo + 0 > hi + 0)
                bad("bad ICMP type range")
            else
                m = m " " proto " type " range(lo, hi)
        } else {
            bad("bad protocol")
        }
        rule = m " " verdict
        # The same line for the replies of a connection, on the original direction of it; the ports
        # of a related packet (an ICMP error) are not known, so only an allowance lets those by.
        creply = "ct original " (v6 ? "ip6" : "ip") (f[2] == "out" ? " daddr " : " saddr ") f[4]
        if ((proto == "tcp" || proto == "udp") && lo != "") {
            rep = "ct state established meta l4proto " proto " " creply \
                " ct original proto-dst " range(lo, hi) " " verdict
            if (verdict == "accept")
                rep = rep "\n" "ct state related ct original protocol " proto " " creply " accept"
        } else if (proto != "") {
            rep = "ct original protocol " (proto == "icmpv6" ? "ipv6-icmp" : proto) " " creply \
                " " verdict
        } else {
            rep = creply " " verdict
        }
        if (f[2] == "out") {
            outrep[nout + 1] = rep
            outb[++nout] = rule
            # The flagged DNS allowances of the service itself (its DNS servers, the knocks) stay
            # open when local DNS is blocked.
            if (f[1] == "allow" && f[3] == "true" && (proto == "tcp" || proto == "udp") &&
                (lo == "" || (lo + 0 <= 53 && hi + 0 >= 53)))
            {
                flagged[++nflagged] = rule
                flaggedrep[nflagged] = rep
            }
        } else {
            inrep[nin + 1] = rep
            inb[++nin] = rule
        }
    }
    if (st < 0)
        bad("cannot read the rules file")
}
# Standard input: the host DNS servers that "redirect" sends into the tunnel.
mode == "redirect" && $0 != "" {
    if (index($0, ":") > 0 ? !ip6ok($0) : !ip4ok($0)) {
        printf "set_fw: bad DNS server from get_dns\n" > "/dev/stderr"
        failed = 1
        exit 1
    }
    if (index($0, ":") > 0)
        dns6 = dns6 (dns6 == "" ? "" : ", ") $0
    else
        dns4 = dns4 (dns4 == "" ? "" : ", ") $0
}
# The fence: the tunnel, loopback, what the host needs of its link and the allowances pass, the
# rest is dropped; the replies of connections made to the host (ct direction reply in the output
# chain) go back as they came.
function fence(q,   i) {
    print "table inet " table " {"
    print "  chain output {"
    print "    type filter hook output priority 0; policy accept;"
    print "    oifname \"lo\" accept"
    print "    oifname " q " accept"
    dhcp("output")
    print "    ct state established,related ct direction reply accept"
    print "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept"
    for (i = 1; i <= nout; i++)
        print "    " outb[i]
    print "    drop"
    print "  }"
    print "  chain forward {"
    print "    type filter hook forward priority 0; policy accept;"
    print "    oifname " q " accept"
    print "    iifname " q " ct direction reply accept"
    print "    drop"
    print "  }"
    print "}"
}
END {
    if (failed)
        exit 1
    q = "\"" ifname "\""
    print "add table inet " table
    print "delete table inet " table
    if (part == "fence") {
        fence(q)
        exit 0
    }
    print "table inet " table " {"
    print "  chain output {"
    print "    type filter hook output priority 0; policy accept;"
    print "    oifname \"lo\" accept"
    print "    oifname " q " accept"
    dhcp("output")
    print "    ct state established,related ct direction reply jump in_replies"
    print "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept"
    outbound()
    print "  }"
    print "  chain input {"
    print "    type filter hook input priority 0; policy accept;"
    print "    iifname \"lo\" accept"
    print "    iifname " q " accept"
    dhcp("input")
    print "    ct state established,related ct direction reply jump out_replies"
    print "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept"
    for (i = 1; i <= nin; i++)
        print "    " inb[i]
    print "  }"
    # What the host forwards and does not send into the tunnel meets the outbound lines; a reply
    # that comes back by the tunnel belongs to a connection that left by it.
    print "  chain forward {"
    print "    type filter hook forward priority 0; policy accept;"
    print "    oifname " q " accept"
    print "    iifname " q " ct direction reply accept"
    print "    ct state established,related ct direction reply jump out_replies"
    outbound()
    print "  }"
    # The replies of connections made from the host or forwarded by it (resp. made to the host):
    # the outbound (resp. inbound) lines on the original direction of the connection; what no
    # line names passes, as it would have on its way out (resp. in).
    print "  chain out_replies {"
    if (mode == "yes") {
        for (i = 1; i <= nflagged; i++)
            printrep(flaggedrep[i])
        print "    ct state established meta l4proto tcp ct original proto-dst 53 drop"
        print "    ct state established meta l4proto udp ct original proto-dst 53 drop"
    }
    for (i = 1; i <= nout; i++)
        printrep(outrep[i])
    print "    accept"
    print "  }"
    print "  chain in_replies {"
    for (i = 1; i <= nin; i++)
        printrep(inrep[i])
    print "    accept"
    print "  }"
    if (mode == "redirect" && dns4 dns6 != "" && part != "filter") {
        # Rerouted by the mark to our route table; the source becomes the tunnel address so that
        # the answer comes back through the tunnel.
        print "  chain dns_redirect {"
        print "    type route hook output priority mangle; policy accept;"
        if (dns4 != "")
            print "    oifname != " q " ip daddr { " dns4 " } meta l4proto { tcp, udp } th dport 53 meta mark set " mark
        if (dns6 != "")
            print "    oifname != " q " ip6 daddr { " dns6 " } meta l4proto { tcp, udp } th dport 53 meta mark set " mark
        print "  }"
        print "  chain dns_nat {"
        print "    type nat hook postrouting priority srcnat; policy accept;"
        print "    oifname " q " meta mark " mark " masquerade"
        print "  }"
    }
    print "}"
}
