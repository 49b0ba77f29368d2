#!/usr/bin/python3
"""A lossy, delaying IP link between two network namespaces, in user space.

  link.py <namespace-a> <namespace-b>

Makes a TUN device "nb0" in namespace A and "nb1" in namespace B (this
process holds both; they go when it ends) and carries every IP packet read
from one to the other. Addresses and routes are the caller's to set.

Each direction on its own:
  - a packet is dropped with the set loss probability, independently;
  - it is delayed by the direction's current delay, which wanders at random
    between the set bounds (a reflected random walk that changes by no more
    than the time since the previous packet), so packets keep their order as
    on one real path with jitter;
  - an outage drops everything; a signalling cut drops only TCP packets from
    or to one port.

Commands, one a line on stdin, each answered by one JSON line on stdout:
  set <loss> <min_delay_ms> <max_delay_ms>   e.g. "set 0.03 30 50"
  outage <seconds>                           everything dropped from now on
  cut-tcp <port> <seconds> [reset]           TCP of that port dropped; with
                                             "reset" its connections are reset
                                             first (each end gets an RST, as
                                             from the other), so they are lost
  stats                                      packets carried and dropped
The first line is {"event": "ready"}; the end of stdin ends the link.
"""

import collections
import ctypes
import fcntl
import json
import os
import random
import select
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
IP_TCP = 6
TCP_RST = 0x04
TCP_ACK = 0x10

libc = ctypes.CDLL(None, use_errno=True)


def setns(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def open_tun(namespace, name):
    """A TUN device made inside `namespace`; this process returns to its own."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        setns(target)
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
            return fd
        finally:
            setns(own)
    finally:
        os.close(own)
        os.close(target)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def reset_for(packet):
    """An RST answering `packet` (IPv4 TCP with ACK) as from its destination:
    its sequence number is the one the packet's sender expects next."""
    header = (packet[0] & 0x0F) * 4
    source, destination = packet[12:16], packet[16:20]
    sport, dport, _, ack = struct.unpack_from("!HHII", packet, header)
    tcp = struct.pack("!HHIIBBHHH", dport, sport, ack, 0, 5 << 4, TCP_RST, 0, 0, 0)
    pseudo = destination + source + struct.pack("!BBH", 0, IP_TCP, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, IP_TCP, 0,
                     destination, source)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


def tcp_ports(packet):
    """(source, destination) of an IPv4 TCP packet, else None."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != IP_TCP:
        return None
    header = (packet[0] & 0x0F) * 4
    if len(packet) < header + 4:
        return None
    return struct.unpack_from("!HH", packet, header)


class Direction:
    def __init__(self, name, into):
        self.name = name
        self.into = into  # fd the packets go out of
        self.queue = collections.deque()  # (due, packet), due never decreasing
        self.delay = 0.0
        self.last = None  # arrival of the previous packet
        self.carried = 0
        self.lost = 0
        self.cut = 0
        self.failed = 0  # writes the device refused (down, or its queue full)
        self.tcp_seen = {}  # newest ACK packet of each TCP connection

    def take(self, packet, now, link):
        if now < link.outage_until:
            self.cut += 1
            return
        ports = tcp_ports(packet)
        if ports:
            if link.cut_port in ports and now < link.cut_until:
                self.cut += 1
                return
            header = (packet[0] & 0x0F) * 4
            if len(packet) >= header + 20 and packet[header + 13] & TCP_ACK:
                self.tcp_seen[(packet[12:20], ports)] = packet
        if random.random() < link.loss:
            self.lost += 1
            return
        low, high = link.delay_range
        step = 0.0 if self.last is None else now - self.last
        self.last = now
        self.delay += random.uniform(-step, step)
        while not low <= self.delay <= high and high > low:
            self.delay = 2 * low - self.delay if self.delay < low else 2 * high - self.delay
        self.delay = min(max(self.delay, low), high)
        due = now + self.delay
        if self.queue and due < self.queue[-1][0]:
            due = self.queue[-1][0]  # the bounds were just narrowed
        self.queue.append((due, packet))

    def send_due(self, now):
        while self.queue and self.queue[0][0] <= now:
            _, packet = self.queue.popleft()
            try:
                os.write(self.into, packet)
                self.carried += 1
            except OSError:
                self.failed += 1

    def stats(self):
        return {"carried": self.carried, "lost": self.lost, "cut": self.cut, "failed": self.failed,
                "delay_ms": round(self.delay * 1000, 1)}


class Link:
    def __init__(self, a_fd, b_fd):
        self.loss = 0.0
        self.delay_range = (0.0, 0.0)
        self.outage_until = 0.0
        self.cut_port = None
        self.cut_until = 0.0
        self.a, self.b = a_fd, b_fd
        self.directions = {a_fd: Direction("a_to_b", b_fd), b_fd: Direction("b_to_a", a_fd)}

    def command(self, line):
        words = line.split()
        now = time.monotonic()
        if words[:1] == ["set"] and len(words) == 4:
            self.loss = float(words[1])
            low, high = float(words[2]) / 1000, float(words[3]) / 1000
            self.delay_range = (low, high)
            for direction in self.directions.values():
                direction.delay = (low + high) / 2
            return {"event": "set", "loss": self.loss, "delay_ms": [low * 1000, high * 1000]}
        if words[:1] == ["outage"] and len(words) == 2:
            self.outage_until = now + float(words[1])
            return {"event": "outage", "at": now, "until": self.outage_until}
        if words[:1] == ["cut-tcp"] and len(words) in (3, 4) and words[3:] in ([], ["reset"]):
            port = int(words[1])
            resets = 0
            if words[3:] == ["reset"]:
                for fd, direction in self.directions.items():
                    for packet in direction.tcp_seen.values():
                        if port in tcp_ports(packet):
                            os.write(fd, reset_for(packet))  # back to the packet's sender
                            resets += 1
                    direction.tcp_seen.clear()
            self.cut_port = port
            self.cut_until = now + float(words[2])
            return {"event": "cut", "port": port, "at": now, "until": self.cut_until, "resets": resets}
        if words == ["stats"]:
            return {"event": "stats", **{d.name: d.stats() for d in self.directions.values()}}
        return {"event": "error", "text": "unknown command: " + line.strip()}

    def run(self):
        control = sys.stdin.fileno()
        while True:
            now = time.monotonic()
            dues = [d.queue[0][0] for d in self.directions.values() if d.queue]
            timeout = max(0.0, min(dues) - now) if dues else None
            readable, _, _ = select.select([control, self.a, self.b], [], [], timeout)
            now = time.monotonic()
            for fd in readable:
                if fd == control:
                    line = sys.stdin.readline()
                    if not line:
                        return
                    print(json.dumps(self.command(line)), flush=True)
                    continue
                while True:
                    try:
                        packet = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    self.directions[fd].take(packet, now, self)
            for direction in self.directions.values():
                direction.send_due(time.monotonic())


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    link = Link(open_tun(argv[1], "nb0"), open_tun(argv[2], "nb1"))
    print(json.dumps({"event": "ready"}), flush=True)
    link.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
