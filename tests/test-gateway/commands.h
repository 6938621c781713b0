// Commands of the test gateway, one a line on standard input; "@N " first sends to session N,
// else the newest session with a completed handshake. Each ends in a log line
// "command n=<count> verb=<verb> ok=1" or "... ok=0 error=\"...\"".
//
//   ready | rules                      READY, RULES_IN_PLACE (when held back)
//   ping [HEX] | pong [HEX]            PING or PONG with that payload
//   stats [KEY=VALUE ...]              STATISTICS: notification keys (max_rtt=2500000,
//                                      ssl-bytes-read=1,2,3, acl-rules=5, entitlement0=n:5:1),
//                                      length=N for another length field
//   jsonrpc [zlib] [pad=N] TEXT        JSONRPC; pad=N makes a valid JSON text of N bytes
//   fragments [zlib] [piece=N] [pad=N] TEXT   the same text as FRAGMENT pieces of N bytes
//   routes [zlib] [F/P/ADDR ...]       ROUTES (4/24/10.1.2.0, 6/64/2001:db8::); none: FA 05 00 00
//   routes-gen [zlib] [piece=N] COUNT  ROUTES of COUNT host routes from 10.0.0.0/32 up, as
//                                      FRAGMENT pieces when it does not fit one message
//   ipstates [zlib] [HEX]              IP_STATES with that data; none: FA 06 00 00
//   apphealth TOTAL UNHEALTHY          APPHEALTH
//   message HEX                        any control message, in records by the size rule
//   flood COUNT HEX                    the same control message COUNT times
//   jsonrpc-flood [zlib] [pad=N] [every=MS] COUNT [TEXT]
//                                      COUNT copies of a JSONRPC message while reading goes
//                                      on: as fast as the client reads them (TLS), or one every
//                                      MS milliseconds while it keeps up; COUNT 0 ends a flood
//   raw HEX                            one record holding exactly these bytes
//   packet HEX [HEX ...]               IP packets back to back in one record
//   echo-request SRC DST [ID SEQ LEN]  an ICMP/ICMPv6 echo request in one record
//   ping-flood COUNT LEN               stop reading the socket for good (TCP), then send COUNT
//                                      PINGs of LEN payload bytes as the socket takes them
//   counts                             a "counts" line: the session's counts so far (packets_in,
//                                      bytes_in, packets_out, bytes_out, ctrl_in)
//   renegotiate                        a HelloRequest: asks the client for a new handshake
//   close notify|fin|reset|garbage|alert NAME|NUMBER
//        alert names: no-cert 41, bad 42, unsupported 43, revoked 44, expired 45, unknown 46,
//        unknown-ca 48, identity 115
//   refuse-cert off|bad|revoked|expired|unknown-ca
//                                      later handshakes refuse the client certificate with
//                                      alert 42, 44, 45 or 48 (off: judge it as it is)
//   hello-alert off|[warning] NAME|NUMBER
//                                      later handshakes answer the ClientHello first with a
//                                      plaintext alert (fatal unless warning; DTLS: a datagram
//                                      of its own in epoch 0, as anyone who knows the client's
//                                      port can send it from the gateway's), then go on
//   hello-forge off|HANDSHAKES         the next HANDSHAKES handshakes answer the ClientHello
//                                      first with three plaintext ServerHello records of
//                                      version 0xfeff (TLS: 0x0300), then go on
//   cert-alert off|HANDSHAKES NAME|NUMBER
//                                      the next HANDSHAKES handshakes answer the client's
//                                      certificate first with twenty fatal plaintext alerts
//                                      (DTLS: datagrams of their own in epoch 0), then go on
//   stop                               the gateway ends
#pragma once
