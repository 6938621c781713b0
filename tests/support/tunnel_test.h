// A site with one gateway whose tunnel connects to a TLS peer on memory buffers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "site_bed.h"
#include "vpn-internal.h"

namespace test {

class tunnel_test : public site_bed {
protected:
    site* s = nullptr;
    gateway* gw = nullptr;
    vpn* v = nullptr;
    std::unique_ptr<tls_peer> peer;

    void SetUp() override {
        site_bed::SetUp();
        s = add_site("s1");
        gw = add_gateway(s, "g1", "127.0.0.1");
    }
    void TearDown() override {
        peer.reset();
        site_bed::TearDown();
    }

    // Starts the site's tunnel and runs its handshake with the peer. The gateway is named by
    // host (resolved to 127.0.0.1) unless host is empty.
    vpn* connect(peer_options opts = {}, const char* host = nullptr) {
        if (host != nullptr) {
            gw->host = host;
            site_check(s);
            complete_lookup({"127.0.0.1"});
        } else {
            site_check(s);
        }
        v = s->vpn;
        EXPECT_NE(v, nullptr);
        if (v == nullptr)
            return nullptr;
        peer = std::make_unique<tls_peer>(v, opts);
        peer->pump();
        return v;
    }
    // Connected, READY and RULES_IN_PLACE: data may flow.
    vpn* connect_ready() {
        connect();
        EXPECT_TRUE(v->flags & VPN_FLAG_CONNECTED);
        peer->send_records(
            {ctrl_msg(VPN_SUBTYPE_READY, {}), ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {})});
        peer->pump();
        EXPECT_TRUE(v->flags & VPN_FLAG_RULES_IN_PLACE);
        (void)peer->received();
        (void)client_lines();
        return v;
    }
    void deliver(const std::vector<uint8_t>& record) {
        peer->send_record(record);
        peer->pump();
    }
};

} // namespace test
