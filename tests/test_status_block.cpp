/*
 * The controller's status block as a reader sees it, with the servers in this
 * process: the header and its heartbeat, a record per TCP phone, UDP sender
 * and iOS device with the right transport, address and state, the counters
 * and gap figures they gather, each way a device leaves, records reused
 * oldest gone first, and a block left by an earlier controller cleared.
 */
#include "tests/support/android_fixture.h"
#include "tests/support/ios_fixture.h"

#include "chuniio/src/status_block.h"
#include "common/status_reader.h"

#include "strumlight_version.h"

#include <functional>

namespace {

typedef std::function<bool(const status_device_fields &)> device_test;

// The reader's side, opened once the block is made.
struct block_reader {
    status_reader reader{};

    void open()
    {
        DWORD error = 0;
        ASSERT_EQ(status_block_open(&reader, &error), status_open_done) << error;
    }

    status_header_fields header()
    {
        status_header_fields fields{};
        EXPECT_EQ(status_block_read_header(&reader, &fields, nullptr), status_read_done);
        return fields;
    }

    std::vector<status_device_fields> devices()
    {
        std::vector<status_device_fields> used;
        for (int i = 0; i < status_block_device_count(&reader); ++i) {
            status_device_fields fields{};
            if (status_block_read_device(&reader, i, &fields) == status_read_done &&
                fields.id != 0)
                used.push_back(fields);
        }
        return used;
    }

    // Waits until a record that `is` picks out also passes `until`; the last
    // copy of that record goes to *out.
    bool wait_for(const device_test &is, const device_test &until,
                  status_device_fields *out, int timeout_ms = 3000)
    {
        return wait_for_condition([&] {
            for (const status_device_fields &device : devices()) {
                if (is(device)) {
                    *out = device;
                    if (until(device))
                        return true;
                }
            }
            return false;
        }, timeout_ms);
    }
};

device_test any_device = [](const status_device_fields &) { return true; };

device_test with_port(uint16_t port)
{
    return [port](const status_device_fields &d) { return d.port == port; };
}

device_test in_state(uint8_t state)
{
    return [state](const status_device_fields &d) { return d.state == state; };
}

uint16_t local_port(const phone_link &link)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(link.fd, (sockaddr *)&address, &length);
    return ntohs(address.sin_port);
}

uint64_t unix_ms(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class status_block_test : public android_server_test {
protected:
    void SetUp() override
    {
        android_server_test::SetUp();
        made_after_ms = unix_ms();
        status_block_init();
        block.open();
    }

    uint64_t made_after_ms = 0;
    block_reader block;
};

} // namespace

TEST_F(status_block_test, the_header_names_the_controller_and_beats)
{
    status_header_fields first = block.header();
    EXPECT_EQ(first.process_id, (uint32_t)getpid());
    EXPECT_GE(first.started_unix_ms, made_after_ms);
    EXPECT_LE(first.started_unix_ms, unix_ms());
    EXPECT_STREQ(first.module_version, STRUMLIGHT_VERSION_TEXT);
    EXPECT_EQ(first.mode, status_mode_unknown) << "no server has started";
    EXPECT_EQ(block.reader.block->header.record_count.load(), status_device_records);

    start_server("", true);
    status_header_fields later{};
    ASSERT_TRUE(wait_for_condition([&] {
        later = block.header();
        return later.heartbeat >= first.heartbeat + 3 && later.mode == status_mode_tcp;
    }, 3000)) << later.heartbeat;
    EXPECT_EQ(later.port, port);
    EXPECT_GT(later.uptime_ms, first.uptime_ms);
    EXPECT_EQ(later.started_unix_ms, first.started_unix_ms);
    EXPECT_EQ(later.ios_enabled, 0);
    EXPECT_EQ(later.devices_seen, 0u);
}

// A TCP phone from its accept to its goodbye: its address, every counter
// the receiver and the LED sender keep, its card, and its states.
TEST_F(status_block_test, a_tcp_phone_and_what_it_sends)
{
    start_server("", true);
    phone_link phone = open_phone(true);
    uint16_t phone_port = local_port(phone);
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(with_port(phone_port), any_device, &device));
    EXPECT_EQ(device.transport, status_transport_tcp);
    EXPECT_STREQ(device.address, "127.0.0.1");
    EXPECT_EQ(device.state, status_state_connected);
    EXPECT_GE(device.connected_unix_ms, made_after_ms);
    EXPECT_EQ(device.gone_unix_ms, 0u);

    phone_input input{};
    const uint8_t felica[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    // In sequence 1, 2, 2 (duplicated), 5 (3 and 4 missing), 4 (late), 5.
    for (const phone_packet &packet :
         {phone_con_for(phone), phone_inp(1, input), phone_inp(2, input),
          phone_ipt(2, input), phone_inp(5, input), phone_ipt(4, input),
          phone_inp(5, input), phone_crd(1, 1, felica), phone_fnc(1)})
        ASSERT_TRUE(phone_send(&phone, packet));
    ASSERT_TRUE(block.wait_for(with_port(phone_port), [](const status_device_fields &d) {
        return d.packets_received == 9 && d.led_packets_sent >= 1;
    }, &device)) << device.packets_received;
    EXPECT_EQ(device.input_packets, 6u);
    EXPECT_EQ(device.duplicated_packets, 1u);
    EXPECT_EQ(device.missing_packets, 2u);
    EXPECT_EQ(device.late_packets, 1u);
    EXPECT_EQ(device.led_send_failures, 0u);
    EXPECT_EQ(device.card_type, status_card_felica);
    EXPECT_EQ(memcmp(device.card_id, felica, 10), 0);
    EXPECT_EQ(device.gap_count, 5u);
    EXPECT_LE(device.gap_median_us, device.gap_p99_us);
    EXPECT_LE(device.gap_p99_us, device.gap_max_us);
    ASSERT_TRUE(block.wait_for(with_port(phone_port), in_state(status_state_streaming), &device));

    ASSERT_TRUE(phone_send(&phone, phone_crd(0, 0, felica)));
    ASSERT_TRUE(block.wait_for(with_port(phone_port), [](const status_device_fields &d) {
        return d.card_type == status_card_none;
    }, &device));
    EXPECT_EQ(device.card_id[0], 0) << "a card taken off leaves no ID behind";
    EXPECT_TRUE(block.wait_for(with_port(phone_port), [](const status_device_fields &d) {
        return d.state == status_state_silent && d.silent_ms >= 1000;
    }, &device)) << (int)device.state << " " << device.silent_ms;

    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    ASSERT_TRUE(block.wait_for(with_port(phone_port), in_state(status_state_gone), &device));
    EXPECT_EQ(device.gone_reason, status_gone_clean);
    EXPECT_GE(device.gone_unix_ms, device.connected_unix_ms);
    EXPECT_EQ(block.header().devices_seen, 1u);
    phone_close(&phone, false);
}

// The gaps between input packets: a steady stream with one long pause
// shows the pause as the longest gap (which, with 39 gaps, is also the
// 99th percentile) and a median of the stream's own pace.
TEST_F(status_block_test, gap_figures_show_a_pause_in_the_stream)
{
    start_server("", true);
    phone_link phone = open_phone(true);
    uint16_t phone_port = local_port(phone);
    phone_input input{};
    uint32_t sequence = 0;
    for (int i = 0; i < 40; ++i) {
        if (i == 30)
            usleep(300 * 1000);
        ASSERT_TRUE(phone_send(&phone, phone_inp(++sequence, input)));
        usleep(10 * 1000);
    }
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(with_port(phone_port), [](const status_device_fields &d) {
        return d.input_packets == 40;
    }, &device));
    EXPECT_EQ(device.gap_count, 39u);
    EXPECT_GE(device.gap_max_us, 250000u);
    EXPECT_EQ(device.gap_p99_us, device.gap_max_us);
    EXPECT_LT(device.gap_median_us, 150000u);
    EXPECT_GT(device.gap_median_us, 0u);
    EXPECT_GE(device.input_per_second, 1u);
    EXPECT_LE(device.input_per_second, 40u);
    phone_close(&phone, false);
}

// A stream faster than the 1024 arrivals kept can show in a second: its rate
// comes from the span they cover, not from their count.
TEST_F(status_block_test, a_rate_past_the_arrivals_kept_comes_from_their_span)
{
    start_server("", true);
    phone_link phone = open_phone(true);
    uint16_t phone_port = local_port(phone);
    phone_input input{};
    const uint32_t sent = 3000;
    for (uint32_t sequence = 1; sequence <= sent; ++sequence)
        ASSERT_TRUE(phone_send(&phone, phone_inp(sequence, input)));
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(with_port(phone_port), [&](const status_device_fields &d) {
        return d.input_packets == sent;
    }, &device)) << device.input_packets;
    EXPECT_GT(device.input_per_second, 1024u);
    phone_close(&phone, false);
}

// Each way a TCP phone can leave, and the reason its record gives.
TEST_F(status_block_test, each_way_a_tcp_phone_leaves)
{
    enum ending { say_dis, close_orderly, close_reset, stay_unheard };
    struct ending_case {
        const char *name;
        ending how;
        uint8_t reason;
    };
    static const ending_case cases[] = {
        {"says DIS", say_dis, status_gone_clean},
        {"closes", close_orderly, status_gone_closed},
        {"resets", close_reset, status_gone_read_failed},
        {"never sends a valid packet", stay_unheard, status_gone_unheard},
    };
    start_server("", true);
    for (const ending_case &row : cases) {
        phone_link phone = open_phone(true);
        uint16_t phone_port = local_port(phone);
        status_device_fields device{};
        ASSERT_TRUE(block.wait_for(with_port(phone_port), any_device, &device)) << row.name;
        if (row.how != stay_unheard) {
            ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
            ASSERT_TRUE(block.wait_for(with_port(phone_port), [](const status_device_fields &d) {
                return d.packets_received == 1;
            }, &device)) << row.name;
        }
        if (row.how == say_dis) {
            ASSERT_TRUE(phone_send(&phone, phone_dis()));
        }
        // Closing with LED packets unread would reset the connection.
        if (row.how == close_orderly)
            shutdown(phone.fd, SHUT_WR);
        if (row.how == close_reset)
            phone_close(&phone, true);
        EXPECT_TRUE(block.wait_for(with_port(phone_port), in_state(status_state_gone),
                                   &device, 6000)) << row.name;
        EXPECT_EQ(device.gone_reason, row.reason) << row.name;
        if (phone.fd >= 0)
            phone_close(&phone, false);
    }
}

// With one place: a socket that never spoke gives way to a phone, and a
// newcomer beside that streaming phone is refused.
TEST_F(status_block_test, a_full_cap_shows_who_gave_way_and_who_was_refused)
{
    start_server("max_phones=1\n", true);
    phone_link idle = open_phone(true);
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(with_port(local_port(idle)), any_device, &device));
    phone_link phone = open_phone(true);
    EXPECT_TRUE(block.wait_for(with_port(local_port(idle)), in_state(status_state_gone), &device));
    EXPECT_EQ(device.gone_reason, status_gone_gave_way);

    phone_input input{};
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    ASSERT_TRUE(block.wait_for(with_port(local_port(phone)), in_state(status_state_streaming),
                               &device));
    phone_link newcomer = open_phone(true);
    EXPECT_TRUE(block.wait_for(with_port(local_port(newcomer)), in_state(status_state_gone),
                               &device));
    EXPECT_EQ(device.gone_reason, status_gone_refused);
    for (phone_link *link : {&idle, &phone, &newcomer})
        phone_close(link, false);
}

// The UDP phone: a place from its "CON" with the address it names, counters,
// "DIS", and a phone that streams without a "CON" (it played before the game
// started) until its "CON" replaces that place.
TEST_F(status_block_test, the_udp_phone_comes_with_con_and_goes_with_dis)
{
    start_server("tcp=0\n", false);
    phone_link phone = open_phone(false);
    phone_input input{};
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(any_device, in_state(status_state_streaming), &device));
    EXPECT_EQ(device.transport, status_transport_udp);
    EXPECT_STREQ(device.address, "") << "a phone without a CON names no address";
    uint32_t first_id = device.id;

    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    device_test named = [&](const status_device_fields &d) { return d.id != first_id; };
    ASSERT_TRUE(block.wait_for(named, any_device, &device));
    EXPECT_EQ(device.transport, status_transport_udp);
    EXPECT_STREQ(device.address, "127.0.0.1");
    EXPECT_EQ(device.port, phone.receive_port);
    uint32_t second_id = device.id;
    device_test first = [&](const status_device_fields &d) { return d.id == first_id; };
    ASSERT_TRUE(block.wait_for(first, in_state(status_state_gone), &device));
    EXPECT_EQ(device.gone_reason, status_gone_replaced);
    EXPECT_EQ(device.input_packets, 1u);

    for (uint32_t sequence = 1; sequence <= 3; ++sequence)
        ASSERT_TRUE(phone_send(&phone, phone_inp(sequence, input)));
    ASSERT_TRUE(phone_send(&phone, phone_inp(3, input)));
    device_test second = [&](const status_device_fields &d) { return d.id == second_id; };
    ASSERT_TRUE(block.wait_for(second, [](const status_device_fields &d) {
        return d.input_packets == 4 && d.led_packets_sent >= 1;
    }, &device)) << device.input_packets << " " << device.led_packets_sent;
    EXPECT_EQ(device.packets_received, 5u) << "the CON and four inputs";
    EXPECT_EQ(device.duplicated_packets, 1u);

    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    ASSERT_TRUE(block.wait_for(second, in_state(status_state_gone), &device));
    EXPECT_EQ(device.gone_reason, status_gone_clean);
    // Packets after the goodbye make no device until the next "CON".
    ASSERT_TRUE(phone_send(&phone, phone_inp(4, input)));
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    ASSERT_TRUE(wait_for_condition([&] { return block.header().devices_seen == 3; }, 3000));
    Sleep(200); // a stray device would show within a few passes
    EXPECT_EQ(block.devices().size(), 3u);
    phone_close(&phone, false);
}

// A card from a UDP sender whose session ended reaches the game, and no
// record claims it: the record that sender had is gone, the others are not
// its.
TEST_F(status_block_test, a_card_from_a_sender_without_a_record_is_on_none)
{
    start_server("tcp=0\n", false);
    phone_link phone = open_phone(false);
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(any_device, in_state(status_state_gone), &device));

    const uint8_t id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x89};
    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, id)));
    ASSERT_TRUE(wait_for_condition([] { return buffer.remote_card_present != 0; }, 3000));
    EXPECT_EQ(memcmp(buffer.remote_card_id, id, sizeof(id)), 0);
    Sleep(200); // a record given the card would show within a few passes
    for (const status_device_fields &record : block.devices())
        EXPECT_EQ(record.card_type, status_card_none) << record.id;
    phone_close(&phone, false);
}

// Two UDP phones at once, their packets interleaved: each sender has a
// record of its own with its own counters and sequence check, and one's
// "DIS" ends only its own record while the other goes on counting.
TEST_F(status_block_test, two_udp_phones_each_have_a_record_of_their_own)
{
    start_server("tcp=0\n", false);
    phone_link phones[2] = {open_phone(false), open_phone(false)};
    ASSERT_NE(phones[0].receive_port, phones[1].receive_port);
    for (phone_link &phone : phones)
        ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    // The first in order; the second duplicates 1 and skips 2 and 3.
    static const uint32_t sequences[2][3] = {{1, 2, 3}, {1, 1, 4}};
    phone_input input{};
    for (int i = 0; i < 3; ++i)
        for (int p = 0; p < 2; ++p)
            ASSERT_TRUE(phone_send(&phones[p], phone_inp(sequences[p][i], input)));

    static const struct {
        uint32_t duplicated, missing;
    } expected[2] = {{0, 0}, {1, 2}};
    status_device_fields records[2]{};
    for (int p = 0; p < 2; ++p) {
        status_device_fields &record = records[p];
        ASSERT_TRUE(block.wait_for(with_port(phones[p].receive_port),
                                   [](const status_device_fields &d) {
                                       return d.input_packets == 3;
                                   }, &record)) << p << ": " << record.input_packets;
        EXPECT_EQ(record.transport, status_transport_udp) << p;
        EXPECT_STREQ(record.address, "127.0.0.1") << p;
        EXPECT_EQ(record.packets_received, 4u) << p << ": its CON and three inputs";
        EXPECT_EQ(record.duplicated_packets, expected[p].duplicated) << p;
        EXPECT_EQ(record.missing_packets, expected[p].missing) << p;
        EXPECT_EQ(record.late_packets, 0u) << p;
    }
    EXPECT_NE(records[0].id, records[1].id);

    ASSERT_TRUE(phone_send(&phones[0], phone_dis()));
    status_device_fields record{};
    ASSERT_TRUE(block.wait_for(with_port(phones[0].receive_port),
                               in_state(status_state_gone), &record));
    EXPECT_EQ(record.gone_reason, status_gone_clean);
    EXPECT_EQ(record.id, records[0].id);
    for (uint32_t sequence = 5; sequence <= 6; ++sequence)
        ASSERT_TRUE(phone_send(&phones[1], phone_inp(sequence, input)));
    ASSERT_TRUE(block.wait_for(with_port(phones[1].receive_port),
                               [](const status_device_fields &d) {
                                   return d.input_packets == 5;
                               }, &record)) << record.input_packets;
    EXPECT_EQ(record.id, records[1].id);
    EXPECT_NE(record.state, status_state_gone);
    EXPECT_EQ(record.missing_packets, 2u) << "5 follows 4 of its own";
    for (phone_link &phone : phones)
        phone_close(&phone, false);
}

namespace {

class status_block_ios_test : public ios_server_test {
protected:
    void SetUp() override
    {
        ios_server_test::SetUp();
        status_block_init();
        block.open();
    }

    block_reader block;
};

} // namespace

TEST_F(status_block_ios_test, an_ios_device_by_its_udid)
{
    start_server();
    int fd = connect_phone();
    status_device_fields device{};
    ASSERT_TRUE(block.wait_for(any_device, any_device, &device));
    EXPECT_EQ(device.transport, status_transport_ios);
    EXPECT_STREQ(device.address, device_udid);
    EXPECT_EQ(device.port, 0);
    EXPECT_EQ(block.header().ios_enabled, 1);

    for (uint8_t value : {1, 2, 3})
        ASSERT_TRUE(send_all(fd, ios_inp(0, value, 0, 0)));
    ASSERT_TRUE(send_all(fd, air_packet(1)));
    ASSERT_TRUE(receive_led_colour(fd, 0, 3000));
    ASSERT_TRUE(block.wait_for(any_device, [](const status_device_fields &d) {
        return d.packets_received == 4 && d.led_packets_sent >= 1;
    }, &device));
    EXPECT_EQ(device.input_packets, 3u);
    EXPECT_EQ(device.state, status_state_streaming);

    close_phone(fd, 1);
    ASSERT_TRUE(block.wait_for(any_device, in_state(status_state_gone), &device));
    EXPECT_EQ(device.gone_reason, status_gone_read_failed);
}

namespace {

class status_block_places : public sandbox_test {};

} // namespace

// Every place taken: the next device has none and is counted. Places are
// reused gone longest first, once they have been gone a second.
TEST_F(status_block_places, full_places_are_counted_and_reused_oldest_gone_first)
{
    status_block_init();
    block_reader block;
    block.open();
    status_device *devices[status_device_records];
    for (int i = 0; i < status_device_records; ++i) {
        std::string address = "10.0.0." + std::to_string(i);
        devices[i] = status_device_open(status_transport_tcp, address.c_str(), 1000);
        ASSERT_NE(devices[i], nullptr) << i;
    }
    EXPECT_EQ(status_device_open(status_transport_tcp, "10.0.1.0", 1000), nullptr);
    status_device_gone(devices[5], status_gone_closed);
    status_device_gone(devices[2], status_gone_closed);
    EXPECT_EQ(status_device_open(status_transport_tcp, "10.0.1.1", 1000), nullptr)
        << "a place is kept for a second after its device left";
    ASSERT_TRUE(wait_for_condition([&] { return block.header().untracked_devices == 2; }, 3000));

    status_device *reused = nullptr;
    ASSERT_TRUE(wait_for_condition([&] {
        reused = status_device_open(status_transport_udp, "10.0.2.0", 2000);
        return reused != nullptr;
    }, 5000));
    EXPECT_EQ(reused, devices[5]) << "the place gone longest first";
    EXPECT_EQ(status_device_open(status_transport_udp, "10.0.2.1", 2000), devices[2]);

    status_device_fields record{};
    ASSERT_TRUE(block.wait_for([](const status_device_fields &d) { return d.port == 2000; },
                               [](const status_device_fields &d) {
                                   return std::string(d.address) == "10.0.2.0";
                               }, &record));
    EXPECT_EQ(record.transport, status_transport_udp);
    EXPECT_EQ(record.state, status_state_connected);
    EXPECT_EQ(record.id, (uint32_t)status_device_records + 1);
    EXPECT_EQ(record.gone_reason, status_gone_none);
    EXPECT_EQ(record.gone_unix_ms, 0u);
}

// A block that an earlier controller of the session left (or that a reader
// kept open) is cleared: the old process and its devices are not shown, and
// a record its writer left in the middle of a write is readable again.
TEST_F(status_block_places, a_block_left_by_an_earlier_controller_is_cleared)
{
    HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                       sizeof(status_block), STATUS_BLOCK_NAME);
    ASSERT_NE(handle, nullptr);
    status_block *old = (status_block *)MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0,
                                                      sizeof(status_block));
    ASSERT_NE(old, nullptr);
    status_header_fields old_header{};
    old_header.process_id = 1;
    old_header.heartbeat = 999;
    status_publish(old->header.sequence, old->header.words, &old_header);
    status_device_fields old_device{};
    old_device.id = 9;
    old_device.state = status_state_streaming;
    status_publish(old->devices[3].sequence, old->devices[3].words, &old_device);
    old->devices[5].sequence.store(41); // its writer was killed mid-write
    old->header.magic.store(status_block_magic);

    status_block_init();
    block_reader block;
    block.open();
    EXPECT_EQ(block.header().process_id, (uint32_t)getpid());
    EXPECT_TRUE(block.devices().empty());
    status_device_fields record{};
    EXPECT_EQ(status_block_read_device(&block.reader, 5, &record), status_read_done);
    EXPECT_EQ(record.id, 0u);
}
