/*
 * strumlight-status-probe: prints the status block of the session as this
 * program's width reads it, through the tools' reader: one "header" line and
 * one "device" line per record in use, as key=value pairs. The Wine tests
 * run the 64-bit probe beside the 32-bit controller. Exits 1 when the block
 * cannot be read.
 */
#include "common/status_reader.h"

#include <cstdio>

static void print_header(const status_header_fields &h)
{
    printf("header pid=%u heartbeat=%u started=%llu uptime=%u mode=%u ios=%u "
           "port=%u untracked=%u seen=%u version=%s\n",
           h.process_id, h.heartbeat, (unsigned long long)h.started_unix_ms, h.uptime_ms,
           h.mode, h.ios_enabled, h.port, h.untracked_devices, h.devices_seen,
           h.module_version);
}

static void print_device(int index, const status_device_fields &d)
{
    printf("device index=%d id=%u transport=%u state=%u reason=%u address=%s port=%u "
           "connected=%llu gone=%llu packets=%u inputs=%u rate=%u gaps=%u "
           "median_us=%u p99_us=%u max_us=%u late=%u duplicated=%u missing=%u "
           "led_sent=%u led_failed=%u card=%u:",
           index, d.id, d.transport, d.state, d.gone_reason, d.address, d.port,
           (unsigned long long)d.connected_unix_ms, (unsigned long long)d.gone_unix_ms,
           d.packets_received, d.input_packets, d.input_per_second, d.gap_count,
           d.gap_median_us, d.gap_p99_us, d.gap_max_us, d.late_packets,
           d.duplicated_packets, d.missing_packets, d.led_packets_sent,
           d.led_send_failures, d.card_type);
    for (uint8_t byte : d.card_id)
        printf("%02x", byte);
    printf("\n");
}

int main(void)
{
    status_reader reader;
    DWORD error;
    if (status_block_open(&reader, &error) != status_open_done) {
        printf("cannot open the status block: error %lu\n", (unsigned long)error);
        return 1;
    }
    status_header_fields header;
    status_read_result result = status_block_read_header(&reader, &header, NULL);
    if (result != status_read_done) {
        printf("cannot read the header: %d\n", (int)result);
        return 1;
    }
    print_header(header);
    for (int i = 0; i < status_block_device_count(&reader); ++i) {
        status_device_fields device;
        if (status_block_read_device(&reader, i, &device) == status_read_done &&
            device.id != 0)
            print_device(i, device);
    }
    return 0;
}
