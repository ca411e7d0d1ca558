/*
 * The native build's one setting of libusbmuxd, made when the controller
 * module is loaded, before anything subscribes to device events. Built only
 * natively, into the controller: on Windows the library reaches Apple's
 * service over TCP and has nothing of this.
 *
 * Debian's libusbmuxd watches for /var/run/usbmuxd to be created (inotify)
 * when its first attempt to reach the daemon fails, and again after it lost
 * the daemon, and it waits there for ever: a daemon that starts late, or
 * restarts, on any other socket (USBMUXD_SOCKET_ADDRESS) is never reached,
 * so a plugged-in device never comes back. Without the watch the library
 * looks for the daemon once a second, as it does on Windows.
 */
#include <usbmuxd.h>

namespace {

struct usbmux_setting {
    usbmux_setting() { libusbmuxd_set_use_inotify(0); }
};

const usbmux_setting poll_for_the_daemon;

} // namespace
