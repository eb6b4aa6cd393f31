// The information stub's subscriptions: the handshake of both kinds as the proxy
// receives it, the counts that decide where values go (checked against a model over
// random sequences of every way a client comes and goes), what on_shutdown learns of
// each end, the stub's disconnects, the destroy, and the attached form. Publishing has
// tests of its own.
#include "Kova/Common/Open/Kova/kova_object_information.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/SDK/Interface/_kova_object.h"
#include "Kova/SDK/Stub/Information/_kova_object_information.h"
#include "information_rig.h"

using namespace kova_sdk_test;

// The rows share one stub and run in order, so each row meets whatever subscriptions the accepted
// rows before it left behind.
TEST(kova_object_information, handshake_of_both_kinds_as_the_proxy_receives_it) {
    information_fixture f(1);
    ASSERT_NE(f.id, 0);
    // The rig's remaining count is taken before any traffic; the test ends by waiting for the rig
    // to return to it, so every token the handshakes and the destroy produced must have been freed
    // by then.
    const unsigned long before = f.rig.remain();
    const msg_type_t tcp = c_mt_information_tcp_connect, udp = c_mt_information_udp_connect;
    // After each row the callback checks that the stub's m_tcp flag matches the kind of the row's
    // connect: true for a TCP connect and false for a UDP one.
    expect_handshakes(
        f,
        {
            {"tcp accepted", tcp, c_code, true, 0, c_mt_information_tcp_confirm, 0, true, 1},
            {"udp accepted", udp, c_code, true, 0, c_mt_information_udp_confirm, 0, true, 2},
            {"tcp refused", tcp, c_code, true, 7, c_mt_information_tcp_reject, 7, true, 2},
            {"udp refused", udp, c_code, true, 8, c_mt_information_udp_reject, 8, true, 2},
            {"tcp, code without handler", tcp, c_code + 1, true, 0, c_mt_information_tcp_reject,
             c_kova_err_not_support_code, false, 2},
            {"udp, code without handler", udp, c_code + 1, true, 0, c_mt_information_udp_reject,
             c_kova_err_not_support_code, false, 2},
            {"udp, unknown stub", udp, c_code, false, 0, c_mt_information_udp_reject, c_kova_err_object_is_not_exist,
             false, 2},
        },
        [&](const handshake_row& in_row) { EXPECT_EQ(f.stub.m_tcp, in_row.connect == tcp); });
    // Handshakes alone, accepted or refused, must add nothing to the log of what on_shutdown
    // heard.
    EXPECT_TRUE(f.stub.log().empty());
    ASSERT_EQ(f.stub.destroy(), c_kova_err_none);
    // Draining what the destroy sent toward the center frees those packets before the remaining
    // count is compared.
    f.sent();
    EXPECT_TRUE(f.rig.wait_remain(before));
}

namespace {

// A node-keyed map as (ip, port, value) rows, for comparing.
std::vector<std::tuple<ip_t, domain_t, int>> flat(const std::map<struct_node_addr, int>& in_map) {
    // Both maps are ordered by node, so two maps with the same contents flatten to the same rows
    // in the same order, and vector equality compares them entry by entry.
    std::vector<std::tuple<ip_t, domain_t, int>> out;
    for (const auto& e : in_map) out.emplace_back(e.first.ip, e.first.port, e.second);
    return out;
}

// What the counts must be for a set of registered clients: each counts once, by the kind
// and interface recorded for it; a node's UDP interface is the one its first UDP
// subscription brought while it has any.
struct count_model {
    // The kind a client subscribed by and the interface its connect came in on; the interface is
    // compared only for UDP clients.
    struct client {
        bool tcp;
        ip_t mcast_if;
    };
    // Keyed by node and object id, so a client holds one entry whatever kind it last connected by.
    std::map<std::pair<struct_node_addr, object_id_t>, client> clients;
    // Each node's UDP interface, kept from its first UDP subscription while any UDP client of that
    // node remains.
    std::map<struct_node_addr, ip_t> node_if;

    void add(const client_addr_t& in_c, bool in_tcp, ip_t in_if) {
        // A repeated connect first drops the client's old record, so it is counted once, under the
        // kind it connected by last.
        remove(in_c);
        clients[{in_c.node_addr, in_c.obj_id}] = client{in_tcp, in_if};
        // emplace leaves an existing entry alone: UDP via c_if_1 and then another UDP client on
        // the same node via c_if_2 keeps the node on c_if_1.
        if (!in_tcp) node_if.emplace(in_c.node_addr, in_if);
    }
    bool remove(const client_addr_t& in_c) {
        // Returns false for a client that was never registered, so callers add an on_shutdown
        // report only for clients that existed.
        if (clients.erase({in_c.node_addr, in_c.obj_id}) == 0) return false;
        bool udp_left = false;
        for (const auto& e : of(in_c.node_addr)) udp_left = udp_left || !e.second.tcp;
        // The node's interface goes once no UDP client is left on it; a node with only TCP clients
        // keeps none.
        if (!udp_left) node_if.erase(in_c.node_addr);
        return true;
    }
    // The clients of a node, in ascending id.
    std::vector<std::pair<object_id_t, client>> of(const struct_node_addr& in_node) const {
        std::vector<std::pair<object_id_t, client>> out;
        for (const auto& e : clients)
            if (!(e.first.first < in_node) && !(in_node < e.first.first)) out.emplace_back(e.first.second, e.second);
        return out;
    }

    void expect_equal(_kova_object_information& in_h) const {
        // Expected counts are rebuilt from the model's clients and then compared with each of the
        // handler's maps in turn.
        std::map<struct_node_addr, int> tcp, udp;
        std::map<ip_t, int> ifs;
        std::size_t registered = 0;
        for (const auto& e : clients) {
            if (e.second.tcp) {
                ++tcp[e.first.first];
            } else {
                ++udp[e.first.first];
                // Interfaces are counted per UDP client, not per node: A/p1 by c_if_1 and A/p2 by
                // c_if_2 give {c_if_1: 1, c_if_2: 1}, while the node itself stays on c_if_1.
                ++ifs[e.second.mcast_if];
            }
        }
        for (const auto& node : in_h.node_map) {
            // The handler must never keep a node entry with no clients in it.
            EXPECT_FALSE(node.second.empty());
            for (const auto& c : node.second) {
                ++registered;
                const auto want = clients.find({node.first, c.first});
                ASSERT_NE(want, clients.end()) << std::hex << c.first;
                EXPECT_EQ(c.second.tcp, want->second.tcp);
                if (!c.second.tcp) {
                    EXPECT_EQ(c.second.mcast_if, want->second.mcast_if);
                }
            }
        }
        // Every client in the handler was found in the model, so equal sizes make the two sets
        // equal.
        EXPECT_EQ(registered, clients.size());
        EXPECT_EQ(flat(in_h.tcp_node_map), flat(tcp));
        ASSERT_EQ(in_h.udp_node_map.size(), udp.size());
        for (const auto& e : in_h.udp_node_map) {
            ASSERT_EQ(udp.count(e.first), 1u);
            // A UDP node's counter is its number of UDP clients, and its interface is the one the
            // model kept for the node.
            EXPECT_EQ(e.second.counter, udp.at(e.first));
            EXPECT_EQ(e.second.mcast_if, node_if.at(e.first));
        }
        EXPECT_EQ(in_h.mcast_if_map, ifs);
    }
};

}  // namespace

TEST(kova_object_information, counts_follow_what_was_recorded_for_each_client_through_random_comings_and_goings) {
    information_fixture f(2);
    ASSERT_NE(f.id, 0);
    const unsigned long before = f.rig.remain();
    _kova_object_information& h = f.stub.handler();
    const ip_t ips[] = {c_node_a, c_node_b, c_local_host};
    const ip_t ifs[] = {c_if_1, c_if_2, c_local_host};
    const object_id_t ids[] = {c_p1, c_p2, c_p3};
    count_model model;
    // A fixed seed, so a failing step repeats the same way on every run.
    std::mt19937 random(20);
    auto pick = [&](std::size_t in_n) { return static_cast<std::size_t>(random() % in_n); };
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        // Three addresses and three ids keep the client set small, so the same client often
        // reconnects, changes kind or is removed twice.
        const client_addr_t c = client_of(ips[pick(3)], f.d, ids[pick(3)]);
        const ip_t in_if = ifs[pick(3)];
        // A snapshot of the log, so that only the events this step adds are compared.
        const std::vector<heard> heard_before = f.stub.log();
        std::vector<heard> want_heard;
        // The disconnects the step must send: (client, tcp), in order.
        std::vector<std::pair<client_addr_t, bool>> expect_sent;
        // Nine outcomes: values 0 to 2 (a third of the steps) are connects, 3 to 7 one case each,
        // and 8 sometimes disconnects everybody.
        const int what = static_cast<int>(pick(9));
        if (what <= 2) {  // a connect of either kind, accepted
            const bool tcp = pick(2) == 0;
            struct_token t = f.make(f.from(tcp ? c_mt_information_tcp_connect : c_mt_information_udp_connect,
                                           c.node_addr.ip, c.obj_id),
                                    in_if);
            h.adapter_connect(t);
            Common::Interface::safe_free_token(t, __FILE__, __LINE__);
            received answer;
            // The confirm must already be in the center pipe when adapter_connect returns.
            ASSERT_TRUE(f.rig.center_receive(answer));
            EXPECT_EQ(answer.packet.header.type, tcp ? c_mt_information_tcp_confirm : c_mt_information_udp_confirm);
            model.add(c, tcp, in_if);
        } else if (what == 3) {  // the proxy's shutdown, of either type whatever it subscribed by
            packet_spec s = f.from(pick(2) ? c_mt_information_tcp_shutdown : c_mt_information_udp_shutdown,
                                   c.node_addr.ip, c.obj_id);
            // The step number serves as the error, so each heard event can be matched to the step
            // that caused it.
            s.error = static_cast<kova_err_t>(step);
            struct_token t = f.make(s, in_if);
            h.adapter_shutdown(t);
            Common::Interface::safe_free_token(t, __FILE__, __LINE__);
            // on_shutdown hears a proxy's shutdown only for a registered client, with the packet's
            // error, whatever kind the client subscribed by.
            if (model.remove(c)) want_heard.push_back({'s', c, static_cast<kova_err_t>(step)});
        } else if (what == 4) {  // the proxy object destroyed
            struct_token t = f.rig.make(f.control(c_mccr_object_destroy, c.node_addr.ip, c.obj_id, f.id, 2));
            h.adapter_shutdown(c, t);
            Common::Interface::safe_free_token(t, __FILE__, __LINE__);
            // The 2 carried by the destroy control is the error on_shutdown must report.
            if (model.remove(c)) want_heard.push_back({'s', c, 2});
        } else if (what == 5) {  // the node's link lost
            struct_token t = f.rig.make(f.control(c_mccr_tcp_disconnected_from_client, c.node_addr.ip,
                                                  c_broadcast_proxy_id, c_broadcast_stub_id, 0x4000000E));
            // Every client of the node is expected to be reported in ascending id, and the list is
            // built before the handler runs.
            for (const auto& e : model.of(c.node_addr)) {
                const client_addr_t gone = client_of(c.node_addr.ip, f.d, e.first);
                want_heard.push_back({'s', gone, 0x4000000E});
                model.remove(gone);
            }
            // The control names only broadcast ids, so the node address alone selects the clients.
            h.adapter_shutdown(c.node_addr, t);
            Common::Interface::safe_free_token(t, __FILE__, __LINE__);
        } else if (what == 6) {  // the stub's disconnect of one client
            // A disconnect is expected only for a registered client, and the kind it subscribed by
            // decides the packet type.
            for (const auto& e : model.of(c.node_addr))
                if (e.first == c.obj_id) expect_sent.emplace_back(c, e.second.tcp);
            // The two entry points are picked at random and must behave the same.
            if (pick(2)) f.stub.disconnect(c);
            else f.stub.disconnect_one_client_object(c);
            model.remove(c);
        } else if (what == 7) {  // of one node
            for (const auto& e : model.of(c.node_addr)) {
                const client_addr_t one = client_of(c.node_addr.ip, f.d, e.first);
                expect_sent.emplace_back(one, e.second.tcp);
                model.remove(one);
            }
            // A broadcast proxy id in disconnect stands for every client of the node.
            if (pick(2)) f.stub.disconnect(client_of(c.node_addr.ip, f.d, c_broadcast_proxy_id));
            else f.stub.disconnect_one_client_node(c.node_addr);
        } else if (pick(4) == 0) {  // of everybody, now and then
            for (const auto& e : model.clients)
                expect_sent.emplace_back(client_of(e.first.first.ip, f.d, e.first.second), e.second.tcp);
            model.clients.clear();
            model.node_if.clear();
            // A broadcast address with any id stands for every client.
            if (pick(2)) f.stub.disconnect(client_of(c_broadcast_ip, f.d, c_p1));
            else f.stub.disconnect_all_client_object();
        }
        // Disconnects the stub starts add nothing to want_heard: on_shutdown must not hear of
        // them.
        model.expect_equal(h);
        EXPECT_EQ(f.stub.get_client_count(), model.clients.size());
        // sent() drains the center pipe, so the packets must match expect_sent in number and
        // order.
        const std::vector<received> out = f.sent();
        ASSERT_EQ(out.size(), expect_sent.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const struct_packet& p = out[i].packet;
            EXPECT_EQ(p.header.type,
                      expect_sent[i].second ? c_mt_information_tcp_disconnect : c_mt_information_udp_disconnect);
            EXPECT_EQ(p.header.code, c_code);
            EXPECT_EQ(p.header.size, 0u);
            EXPECT_EQ(p.header.sid, f.id);
            // Disconnects never expire in the pipe.
            EXPECT_TRUE(p.header.limit.is_infinite());
            // Each to the client's own id: the center of its node finds its process.
            EXPECT_EQ(p.dst_ip, expect_sent[i].first.node_addr.ip);
            EXPECT_EQ(p.dst_port, f.d);
            EXPECT_EQ(p.header.did, expect_sent[i].first.obj_id);
        }
        const std::vector<heard> now = f.stub.log();
        ASSERT_GE(now.size(), heard_before.size());
        // Only the log entries this step added are compared with what the step expected.
        expect_heard(std::vector<heard>(now.begin() + static_cast<long>(heard_before.size()), now.end()), want_heard);
        // Stopping at the first failure keeps the later steps from piling errors onto a model that
        // has already diverged.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    ASSERT_EQ(f.stub.destroy(), c_kova_err_none);
    f.sent();
    EXPECT_TRUE(f.rig.wait_remain(before));
}

TEST(kova_object_information, what_on_shutdown_learns_of_each_end) {
    information_fixture f(3);
    ASSERT_NE(f.id, 0);
    const unsigned long before = f.rig.remain();
    // Four subscriptions over two nodes, with both kinds on each node, so the shutdowns of each
    // end are exercised.
    f.subscribe(true, c_node_a, c_p1);
    f.subscribe(false, c_node_a, c_p2);
    f.subscribe(false, c_node_b, c_p3);
    f.subscribe(true, c_node_b, c_p1);
    expect_every_end_heard(f, c_mt_information_tcp_shutdown, c_mt_information_udp_shutdown, {c_p1, c_p3});
    _kova_object_information& h = f.stub.handler();
    // Once every end has been heard, none of the counts may keep an entry.
    EXPECT_TRUE(h.tcp_node_map.empty());
    EXPECT_TRUE(h.udp_node_map.empty());
    EXPECT_TRUE(h.mcast_if_map.empty());
    ASSERT_EQ(f.stub.destroy(), c_kova_err_none);
    f.sent();
    EXPECT_TRUE(f.rig.wait_remain(before));
}

TEST(kova_object_information, an_answer_that_never_leaves_takes_the_subscription_back) {
    information_fixture f(4, 2);
    ASSERT_NE(f.id, 0);
    // Whether the pipe is full or shut, an answer that cannot leave undoes the subscription, and a
    // UDP confirm leaves no interface counted.
    expect_unsent_answers_take_the_client_back(f,
                                               {{"udp confirm, full pipe", false, c_mt_information_udp_connect, 0},
                                                {"tcp reject, full pipe", false, c_mt_information_tcp_connect, 7},
                                                {"tcp confirm, shut pipe", true, c_mt_information_tcp_connect, 0},
                                                {"udp confirm, shut pipe", true, c_mt_information_udp_connect, 0}},
                                               [&] { EXPECT_TRUE(f.stub.handler().mcast_if_map.empty()); });
}

TEST(kova_object_information, the_subscriber_table_is_free_while_the_stubs_disconnects_wait_for_the_center_pipe) {
    information_fixture f(5, 2);
    ASSERT_NE(f.id, 0);
    const unsigned long before = f.rig.remain();
    // One subscription of each kind, so both disconnect types are pushed while the table is
    // checked.
    expect_the_table_is_free_while_pushes_wait(f, c_mt_information_tcp_disconnect, c_mt_information_udp_disconnect, [&] {
        f.subscribe(true, c_node_a, c_p1);
        f.subscribe(false, c_node_b, c_p3);
    });
    EXPECT_TRUE(f.destroy_to_baseline(before));
}

TEST(kova_object_information, a_destroy_forgets_every_client_without_telling_them) {
    struct row {
        const char* name;
        bool in_callback;  // destroyed from inside on_connect: carried out after the packet
    };
    for (const row& r : {row{"by the application", false}, row{"from a callback", true}}) {
        SCOPED_TRACE(r.name);
        information_fixture f(6);
        ASSERT_NE(f.id, 0);
        const unsigned long before = f.rig.remain();
        f.subscribe(true, c_node_a, c_p1);
        f.subscribe(false, c_node_a, c_p2);
        // In the callback case the destroy is armed to run from inside on_connect of the next
        // subscription.
        if (r.in_callback) f.stub.in_connect = [&] { EXPECT_EQ(f.stub.destroy(), c_kova_err_none); };
        else ASSERT_EQ(f.stub.destroy(), c_kova_err_none);
        // This connect triggers the armed destroy from within the callback.
        if (r.in_callback) f.subscribe(false, c_node_b, c_p3);
        expect_a_destroy_forgets_every_client(
            f, before, r.in_callback,
            [&] {
                // Cleared so that no later connect destroys the stub again.
                f.stub.in_connect = nullptr;
                _kova_object_information& h = f.stub.handler();
                EXPECT_TRUE(h.node_map.empty());
                EXPECT_TRUE(h.tcp_node_map.empty());
                EXPECT_TRUE(h.udp_node_map.empty());
                EXPECT_TRUE(h.mcast_if_map.empty());
            },
            [&] { f.stub.disconnect_all_client_object(); });
        // Not created: nobody is told anything.
        f.stub.disconnect(client_of(c_broadcast_ip, f.d, c_p1));
        EXPECT_TRUE(f.sent().empty());
    }
}

TEST(kova_object_information, attached_form_serves_under_the_given_object) {
    // The attached stub must answer a UDP connect under the given object's identity with a
    // confirm.
    expect_attached_serves_under_the_given_object<kova_object_information, attached_stub<kova_object_information>>(
        7, c_code, c_mt_information_udp_connect, c_mt_information_udp_confirm);
}
