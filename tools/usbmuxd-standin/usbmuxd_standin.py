#!/usr/bin/env python3
"""A stand-in for the usbmux daemon, for tests of the iOS server.

It speaks the plist protocol of libusbmuxd 2.x on a UNIX socket (hand it to
the library as USBMUXD_SOCKET_ADDRESS=UNIX:<path>), or on a TCP port of
127.0.0.1 with --tcp, as Windows' library wants it
(USBMUXD_SOCKET_ADDRESS=127.0.0.1:<port>): Listen with Attached and
Detached events, ListDevices, and Connect, after which the connection relays
bytes to a TCP port on 127.0.0.1 that plays the phone app. It never connects
anywhere but loopback, knows no pairing, lockdown or binary protocol, and
keeps its devices only in memory.

Control, one command a line on stdin:
  add ID SERIAL PORT [TYPE]
                       a device; its app port 24864 is 127.0.0.1:PORT; TYPE
                       is its ConnectionType, USB (the default) or Network
  announce ID          sends the device's Attached event again
  remove ID            Detached to subscribers; its relays are closed
  pair ID              sends a Paired event for the device
  deafen ID            its relays stop reading what the library sends, so
                       the library's sends fail while its reads still work
  stall ID BYTES       its relays pass at most BYTES more of what the
                       library sends (from their next read on; a LED packet
                       is 100 bytes, so 150 stops inside one) and then read
                       nothing more from it, holding the connection open:
                       the library's sends back up until they time out
  quit
Reports, one a line on stdout: "ready", "listen", "list",
"connect ID DEVICE_PORT NUMBER" (Number of the Result sent), "relay-end ID",
"ok COMMAND" after each command, "error TEXT".
"""
import argparse
import os
import plistlib
import select
import socket
import struct
import sys
import threading

HEADER = struct.Struct("=IIII")  # length, version, message type, tag: host order
PLIST_VERSION = 1
PLIST_MESSAGE = 8
APP_PORT = 24864
RESULT_OK, RESULT_BADDEV, RESULT_CONNREFUSED = 0, 2, 3

lock = threading.Lock()
devices = {}      # DeviceID -> {"serial": str, "port": int}
subscribers = []  # sockets that sent Listen
relays = []       # {"device": id, "library": socket, "app": socket, "deaf": bool,
                  #  "allowance": bytes still passed from the library, None = all}


def report(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def send_message(sock, body, tag):
    payload = plistlib.dumps(body, fmt=plistlib.FMT_XML)
    sock.sendall(HEADER.pack(HEADER.size + len(payload), PLIST_VERSION,
                             PLIST_MESSAGE, tag) + payload)


def attached(device_id):
    device = devices[device_id]
    properties = {
        "DeviceID": device_id,
        "SerialNumber": device["serial"],
        "ConnectionType": device["type"],
        "ProductID": 0x12A8,
        "LocationID": 0,
        "ConnectionSpeed": 480000000,
    }
    if device["type"] == "Network":
        # The library wants the device's address (a sockaddr): loopback here.
        properties["NetworkAddress"] = struct.pack("<BBH4s8x", 16, socket.AF_INET, 0,
                                                   socket.inet_aton("127.0.0.1"))
    return {"MessageType": "Attached", "DeviceID": device_id, "Properties": properties}


def broadcast(body):
    # Under the lock, so that events never interleave with a Listen's replay.
    with lock:
        for sock in subscribers:
            try:
                send_message(sock, body, 0)
            except OSError:
                pass


def close_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def wait_library_closed(sock):
    # Unread bytes come before the end of the stream, so watch for the
    # hang-up, which a reading socket and a deaf one both see.
    poller = select.poll()
    poller.register(sock, select.POLLHUP)
    while not poller.poll(100):
        pass


def pump(relay, source, target, from_library):
    while True:
        want = 65536
        allowance = relay["allowance"] if from_library else None
        if allowance == 0:
            wait_library_closed(source)
            break
        if allowance is not None:
            want = allowance
        try:
            data = source.recv(want)
        except OSError:
            data = b""
        if not data:
            break
        if allowance is not None:
            relay["allowance"] = max(0, relay["allowance"] - len(data))
        try:
            target.sendall(data)
        except OSError:
            break
    if from_library and relay["deaf"]:
        # The library's side stays open for reading until the library closes.
        wait_library_closed(source)
    close_quietly(relay["library"])
    close_quietly(relay["app"])


def relay_connection(device_id, library_sock, app_sock):
    relay = {"device": device_id, "library": library_sock, "app": app_sock,
             "deaf": False, "allowance": None}
    with lock:
        relays.append(relay)
    to_app = threading.Thread(target=pump, daemon=True,
                              args=(relay, library_sock, app_sock, True))
    to_app.start()
    pump(relay, app_sock, library_sock, False)
    to_app.join(timeout=1.0)
    with lock:
        relays.remove(relay)
    report(f"relay-end {device_id}")


def handle_connect(sock, request, tag):
    device_id = request.get("DeviceID")
    swapped = request.get("PortNumber", 0)
    # libusbmuxd stores htons(port) as a plain integer.
    device_port = ((swapped & 0xFF) << 8) | ((swapped >> 8) & 0xFF)
    with lock:
        device = devices.get(device_id)
    app_sock = None
    if device is None:
        number = RESULT_BADDEV
    elif device_port != APP_PORT:
        number = RESULT_CONNREFUSED
    else:
        try:
            app_sock = socket.create_connection(("127.0.0.1", device["port"]),
                                                timeout=2.0)
            app_sock.settimeout(None)
            app_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            number = RESULT_OK
        except OSError:
            number = RESULT_CONNREFUSED
    # The Result goes out before any relayed byte.
    send_message(sock, {"MessageType": "Result", "Number": number}, tag)
    report(f"connect {device_id} {device_port} {number}")
    if app_sock is not None:
        relay_connection(device_id, sock, app_sock)
        return True
    return False


def serve_client(sock):
    listening = False
    try:
        while True:
            header = receive_exactly(sock, HEADER.size)
            if header is None:
                break
            length, _version, _message, tag = HEADER.unpack(header)
            body = receive_exactly(sock, length - HEADER.size)
            if body is None:
                break
            request = plistlib.loads(body)
            kind = request.get("MessageType")
            if kind == "Listen":
                with lock:
                    send_message(sock, {"MessageType": "Result", "Number": 0}, tag)
                    subscribers.append(sock)
                    listening = True
                    for device_id in devices:
                        send_message(sock, attached(device_id), 0)
                report("listen")
            elif kind == "ListDevices":
                with lock:
                    listing = [attached(device_id) for device_id in devices]
                send_message(sock, {"DeviceList": listing}, tag)
                report("list")
            elif kind == "Connect":
                if handle_connect(sock, request, tag):
                    return
                # A failed Connect leaves the socket to the library, which closes it.
            else:
                send_message(sock, {"MessageType": "Result", "Number": 1}, tag)
    except (OSError, ValueError, plistlib.InvalidFileException) as error:
        report(f"error client: {error}")
    finally:
        if listening:
            with lock:
                if sock in subscribers:
                    subscribers.remove(sock)
        sock.close()


def accept_loop(server):
    while True:
        sock, _ = server.accept()
        threading.Thread(target=serve_client, args=(sock,), daemon=True).start()


def relays_of(device_id):
    with lock:
        return [relay for relay in relays if relay["device"] == device_id]


def run_command(words):
    command = words[0]
    if command == "add" and len(words) in (4, 5) and words[4:] in ([], ["USB"], ["Network"]):
        device_id = int(words[1])
        kind = words[4] if len(words) == 5 else "USB"
        with lock:
            devices[device_id] = {"serial": words[2], "port": int(words[3]), "type": kind}
        broadcast(attached(device_id))
    elif command == "announce" and len(words) == 2:
        broadcast(attached(int(words[1])))
    elif command == "remove" and len(words) == 2:
        device_id = int(words[1])
        with lock:
            devices.pop(device_id, None)
        broadcast({"MessageType": "Detached", "DeviceID": device_id})
        for relay in relays_of(device_id):
            close_quietly(relay["library"])
            close_quietly(relay["app"])
    elif command == "pair" and len(words) == 2:
        broadcast({"MessageType": "Paired", "DeviceID": int(words[1])})
    elif command == "deafen" and len(words) == 2:
        for relay in relays_of(int(words[1])):
            relay["deaf"] = True
            relay["library"].shutdown(socket.SHUT_RD)
    elif command == "stall" and len(words) == 3:
        for relay in relays_of(int(words[1])):
            relay["allowance"] = int(words[2])
    else:
        report(f"error unknown command: {' '.join(words)}")
        return
    report(f"ok {command}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", help="UNIX socket path")
    where.add_argument("--tcp", type=int, help="TCP port on 127.0.0.1")
    arguments = parser.parse_args()

    if arguments.socket:
        if os.path.exists(arguments.socket):
            os.unlink(arguments.socket)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(arguments.socket)
    else:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", arguments.tcp))
    server.listen(16)
    threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    report("ready")

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            run_command(words)
        except (ValueError, KeyError, OSError) as error:
            report(f"error {line.strip()}: {error}")
    if arguments.socket:
        os.unlink(arguments.socket)


if __name__ == "__main__":
    main()
