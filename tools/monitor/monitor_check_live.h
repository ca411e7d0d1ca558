/*
 * The checks that ask running services of this PC: Apple's device service
 * (usbmux), asked for its devices as libusbmuxd asks it, and the running
 * controller, sent one ping as a phone would. Short connections on this
 * PC only, each bounded by a timeout. What the tests drive on canned text
 * is declared here.
 */
#pragma once

#include "tools/monitor/monitor_socket.h"

#include "common/status_layout.h"

#include <cstdint>
#include <string>
#include <vector>

/*
 * Where libusbmuxd looks for the service, given USBMUXD_SOCKET_ADDRESS's
 * value (null when unset), read as the library reads it: "UNIX:path" (when
 * `takes_unix`; not on Windows), "HOST:PORT" with the port after the last
 * ':' and "[v6]:PORT"; anything else, a bare path, lower-case "unix:", an
 * empty "UNIX:", a port that is no number or outside 1..65535, gives the
 * platform's `fallback`.
 */
monitor_socket_address check_usbmux_address(const char *value, bool takes_unix,
                                            const monitor_socket_address &fallback);

// The address as the variable writes it: "UNIX:path" or "host:port".
std::string check_usbmux_address_text(const monitor_socket_address &address);

// A ListDevices request as libusbmuxd sends it: the 16-byte header
// (length, version 1, message 8 = plist, `tag`; little-endian) and an XML
// plist body.
std::string check_usbmux_list_request(uint32_t tag);

struct check_ios_device {
    std::string udid;       // as libimobiledevice names it
    std::string connection; // "USB", "Network", or as the service says
};

// The devices of a ListDevices reply's XML body; false when the body holds
// no device list.
bool check_usbmux_devices(const std::string &body, std::vector<check_ios_device> *devices);

enum controller_state { controller_absent, controller_stopped, controller_running };

// Whether the session's controller runs: its heartbeat must advance while
// we look (up to a quarter of a second); its header in *header.
controller_state check_find_controller(status_header_fields *header);
