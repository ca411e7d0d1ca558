/*
 * docs/protocol.md's examples in hex against the code: each packet a phone
 * sends is the one strumlight-phone builds for the content the text gives,
 * is recognised by the controller module with its tag and writes those
 * values into the shared block; each packet the PC sends is the one the
 * module builds.
 */
#include "chuniio/src/device_table.h"
#include "chuniio/src/packet.h"
#include "tools/phone/phone_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

// Every "<!-- example NAME -->" and the bytes of the code block after it.
std::map<std::string, phone_packet> doc_examples(const std::string &path)
{
    // A file that can't be opened gives no lines and so an empty map, which the caller's size
    // check then reports.
    std::ifstream doc(path);
    std::map<std::string, phone_packet> examples;
    std::string line, name;
    bool in_block = false;
    const std::string mark = "<!-- example ";
    while (std::getline(doc, line)) {
        // rfind with position 0 can only match at the start of the line, so a mark in the middle
        // of a sentence doesn't count.
        if (line.rfind(mark, 0) == 0) {
            // The name runs up to the next space: "<!-- example led -->" gives "led".
            name = line.substr(mark.size(), line.find(' ', mark.size()) - mark.size());
        } else if (line.rfind("```", 0) == 0) {
            // A fence opens a block only when a mark has left a name waiting, so the other code
            // blocks of the document are passed over. The closing fence clears the name, or the
            // next unmarked block would be added to this example.
            in_block = !in_block && !name.empty();
            if (!in_block)
                name.clear();
        } else if (in_block) {
            // The bytes are appended line by line, so one example may span several lines. A word
            // that doesn't start as a hex number makes stoul throw, which fails the test.
            std::istringstream bytes(line);
            for (std::string byte; bytes >> byte;)
                examples[name].push_back((uint8_t)std::stoul(byte, nullptr, 16));
        }
    }
    return examples;
}

enum transport { android, ios, from_pc };

// One row for each example in the document. A null encode skips the comparison with built bytes,
// as for the iOS rows, and a null check means that nothing in the shared block is looked at.
struct doc_example {
    const char *name;
    transport on;
    packet_tag tag;                                  // what the module recognises
    std::function<phone_packet()> encode;            // the code's bytes for the text's content
    std::function<void(const shared_buffer &)> check; // what the packet writes
};

// The content of android_inp. Its row in the table checks these same values in the shared block,
// so the two must change together.
phone_input inp_content()
{
    phone_input input{};
    input.air[0] = 1;
    input.slider[0] = 0xFF;
    input.slider[31] = 0x80;
    input.test = 1;
    return input;
}

phone_input ipt_content()
{
    phone_input input{};
    input.slider[5] = 0x40;
    input.service = 1;
    return input;
}

const uint8_t aime_id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x89};
// Only eight bytes are given and the last two are zero; the check in crd_felica compares just the
// first eight.
const uint8_t felica_id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t ping_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Bytes 0, 4 and 95 are set and the rest are zero, so a shifted or shortened colour array shows in
// the comparison. The EXPECT here runs when the test calls encode, under that example's trace.
phone_packet pc_led(void)
{
    uint8_t colours[96] = {0xFF, 0, 0, 0, 0xFF, 0};
    colours[95] = 0xFF;
    phone_packet packet(packet_led_size);
    packet_build_led(packet.data(), colours);
    EXPECT_TRUE(phone_is_led(packet));
    return packet;
}

// Answers the ping built from ping_data, the same one as in android_pin, so the document's ping
// and reply examples belong together.
phone_packet pc_pin_reply(void)
{
    phone_packet packet(packet_pin_reply_size);
    packet_build_pin_reply(packet.data(), phone_pin(ping_data).data());
    EXPECT_TRUE(phone_is_pin_reply(packet));
    return packet;
}

const doc_example examples[] = {
    {"android_inp", android, packet_inp, [] { return phone_inp(1, inp_content()); },
     [](const shared_buffer &b) {
         EXPECT_EQ(b.air_beams[0], 1);
         EXPECT_EQ(b.slider_pressure[0], 0xFF);
         EXPECT_EQ(b.slider_pressure[31], 0x80);
         EXPECT_EQ(b.test_button, 1);
         EXPECT_EQ(b.service_button, 0);
     }},
    {"android_ipt", android, packet_ipt, [] { return phone_ipt(2, ipt_content()); },
     [](const shared_buffer &b) {
         EXPECT_EQ(b.slider_pressure[5], 0x40);
         EXPECT_EQ(b.service_button, 1);
     }},
    {"fnc_coin", android, packet_fnc, [] { return phone_fnc(1); },
     [](const shared_buffer &b) { EXPECT_EQ(b.coin_request, 1); }},
    {"fnc_scan", android, packet_fnc, [] { return phone_fnc(2); },
     [](const shared_buffer &b) { EXPECT_EQ(b.card_scan_request, 1); }},
    {"android_con", android, packet_con,
     [] { return phone_con_ipv4(0xC0A80117, 50000); }, nullptr},
    {"android_con_loopback", android, packet_con,
     [] { return phone_con_ipv4(0x7F000001, 50000); }, nullptr},
    {"android_dis", android, packet_dis, [] { return phone_dis(); }, nullptr},
    {"android_pin", android, packet_pin, [] { return phone_pin(ping_data); }, nullptr},
    {"crd_aime", android, packet_crd, [] { return phone_crd(1, 0, aime_id); },
     [](const shared_buffer &b) {
         EXPECT_NE(b.remote_card_present, 0);
         EXPECT_EQ(b.remote_card_type, 0);
         EXPECT_EQ(memcmp(b.remote_card_id, aime_id, 10), 0);
     }},
    {"crd_felica", android, packet_crd, [] { return phone_crd(1, 1, felica_id); },
     [](const shared_buffer &b) {
         EXPECT_EQ(b.remote_card_type, 1);
         EXPECT_EQ(memcmp(b.remote_card_id, felica_id, 8), 0);
     }},
    {"crd_none", android, packet_crd,
     [] {
         uint8_t none[10] = {};
         return phone_crd(0, 0, none);
     },
     [](const shared_buffer &b) { EXPECT_EQ(b.remote_card_present, 0); }},
    {"ios_handshake", ios, packet_none, nullptr, nullptr},
    {"ios_air_off", ios, packet_air, nullptr, nullptr},
    {"ios_inp", ios, packet_inp, nullptr,
     [](const shared_buffer &b) {
         for (uint8_t beam : b.air_beams)
             EXPECT_EQ(beam, 1);
         // Cells 30 and 31 differ, so this also pins which end of the packet the last cell comes
         // from.
         EXPECT_EQ(b.slider_pressure[30], 0);
         EXPECT_EQ(b.slider_pressure[31], 0xFF);
         EXPECT_EQ(b.test_button, 0);
         EXPECT_EQ(b.service_button, 1);
     }},
    {"pin_reply", from_pc, packet_none, pc_pin_reply, nullptr},
    {"led", from_pc, packet_none, pc_led, nullptr},
};

// Applies a recognised input packet as the module's receivers do, the
// input for a device alone in the union.
void apply(transport on, packet_tag tag, const uint8_t *packet, shared_buffer *buffer)
{
    // Initialised at the first call only, so the whole run joins the table once and each later
    // example overwrites the input of that same device.
    static int device = device_table_join();
    // Starts as true on each call, so the ios_air_off example can't switch off the beams that
    // ios_inp expects afterwards.
    bool air_input = true;
    device_input input{};
    switch (tag) {
    case packet_inp:
        if (on == android)
            packet_apply_android_inp(&input, packet);
        else
            packet_apply_ios_inp(&input, packet, air_input);
        device_table_set_input(buffer, device, &input);
        break;
    case packet_ipt:
        packet_apply_android_ipt(&input, packet);
        device_table_set_input(buffer, device, &input);
        break;
    case packet_fnc:
        packet_apply_fnc(buffer, packet);
        break;
    case packet_crd:
        packet_apply_crd(buffer, packet);
        break;
    case packet_air:
        packet_apply_air(packet, &air_input);
        EXPECT_FALSE(air_input);
        break;
    // Connect, goodbye, ping and handshake packets write nothing to the block here; for them the
    // tag and the bytes are the whole test.
    default:
        break;
    }
}

TEST(protocol_doc, every_example_is_what_the_code_sends_and_reads)
{
    std::map<std::string, phone_packet> doc = doc_examples(STRUMLIGHT_PROTOCOL_DOC);
    // Together with the lookup of each name below, equal sizes mean that examples and rows match
    // one to one.
    EXPECT_EQ(doc.size(), std::size(examples)) << "an example without a case, or a case without one";
    for (const doc_example &example : examples) {
        SCOPED_TRACE(example.name);
        // Must come before doc[...], which would insert an empty packet for a name that isn't
        // there.
        ASSERT_EQ(doc.count(example.name), 1u);
        const phone_packet &bytes = doc[example.name];
        ASSERT_GE(bytes.size(), 4u);
        // The first byte counts the bytes after it, so a packet starting with 10 is 11 bytes long.
        // The pin reply is one byte longer than that rule gives.
        EXPECT_EQ(bytes.size(), (size_t)bytes[0] + 1 + (example.name == std::string("pin_reply")));
        if (example.encode) {
            EXPECT_EQ(bytes, example.encode());
        }
        // The module only builds these packets and never receives them, so there is nothing to
        // dispatch or apply.
        if (example.on == from_pc)
            continue;
        packet_tag tag = example.on == android ? packet_dispatch_android(bytes.data(), bytes.size())
                                               : packet_dispatch_ios(bytes.data(), bytes.size());
        EXPECT_EQ(tag, example.tag);
        // packet_none is also the tag of a packet nobody knows, so the handshake has to be
        // confirmed separately.
        if (example.on == ios && example.tag == packet_none) {
            EXPECT_TRUE(packet_is_handshake(bytes.data()));
        }
        // A zeroed block for each example, so a check can't pass on a value that an earlier packet
        // wrote.
        shared_buffer buffer{};
        apply(example.on, tag, bytes.data(), &buffer);
        if (example.check)
            example.check(buffer);
    }
}

} // namespace
