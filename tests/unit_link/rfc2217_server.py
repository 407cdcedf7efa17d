"""RFC 2217 server for the link tests: serves one serial device to one client.

Usage: rfc2217_server.py DEVICE LOGFILE
Prints the TCP port it listens on (127.0.0.1) and serves until the client leaves.
A pseudo-terminal has no modem-status lines, so the served port reports CTS, DSR, RI
and CD as false; DTR, RTS and baud-rate changes are written to LOGFILE with time stamps.
"""
import socket
import sys
import threading
import time

import serial
import serial.rfc2217


class RecordingPort:
    def __init__(self, real, log):
        object.__setattr__(self, "_real", real)
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_lines", {"dtr": True, "rts": True})

    def _record(self, text):
        self._log.write("%.6f %s\n" % (time.monotonic(), text))
        self._log.flush()

    cts = property(lambda self: False)
    dsr = property(lambda self: False)
    ri = property(lambda self: False)
    cd = property(lambda self: False)
    dtr = property(lambda self: self._lines["dtr"])
    rts = property(lambda self: self._lines["rts"])

    def __getattr__(self, name):
        return getattr(self._real, name)

    def __setattr__(self, name, value):
        if name in ("dtr", "rts"):
            self._lines[name] = bool(value)
            self._record("%s=%d" % (name.upper(), int(bool(value))))
            return  # a pseudo-terminal has no modem lines to drive
        if name == "baudrate":
            self._record("BAUD=%d" % value)
        setattr(self._real, name, value)


class Connection:
    """The socket as the port manager writes to it."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


def main():
    device, log_path = sys.argv[1], sys.argv[2]
    log = open(log_path, "w")
    real = serial.serial_for_url(device, baudrate=115200, timeout=0.05)
    port = RecordingPort(real, log)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    link = Connection(conn)
    manager = serial.rfc2217.PortManager(port, link)
    done = threading.Event()

    def device_to_net():
        while not done.is_set():
            try:
                data = real.read(real.in_waiting or 1)
                if data:
                    link.write(b"".join(manager.escape(data)))
                manager.check_modem_lines()
            except (OSError, serial.SerialException):
                break

    threading.Thread(target=device_to_net, daemon=True).start()
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            out = b"".join(manager.filter(data))
            if out:
                real.write(out)
    except OSError:
        pass
    done.set()
    log.close()


if __name__ == "__main__":
    main()
