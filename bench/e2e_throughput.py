#!/usr/bin/env python3
"""End-to-end throughput: the test peer publishes N changing Double nodes, gantrel subscribes to
all of them, and this measures over a window after a warm-up:

- changes made by the peer per second (from the gauge of Bulk.0, which holds the peer's tick),
- notifications the peer sent per second, counted on the wire by a small TCP relay between
  gantrel and the peer that reads every PublishResponse (security None, so readable),
- notifications that reached the gauges per second (gantrel_message_count rate),
- dropped notifications: the relay stops passing server messages at a message boundary,
  gantrel drains its queue, and sent minus counted is what gantrel lost (in its queue or
  anywhere else between the socket and the gauges),
- gauges that never left 0 (every Bulk node's value is non-zero once the peer has ticked),
- gantrel's CPU per notification (process_cpu_seconds_total delta / notifications), its resident
  memory (process_resident_memory_bytes), and the peer's CPU (from /proc) to show whether the
  peer is the limit.

With --startup it measures start-up instead: the seconds from starting gantrel to serving, and
to the first scrape that shows every node's first value (gantrel_message_count at the number of
nodes, the peer's values standing still), and gantrel's resident memory then.

With --cap N the peer holds at most N monitored items per subscription, so that gantrel spreads
the nodes over several subscriptions.

Usage: bench/e2e_throughput.py [--nodes 5000] [--interval 100] [--buffer-size 64]
       [--warmup 10] [--window 20] [--gantrel PATH] [--startup] [--cap N]
gantrel is $GANTREL_BIN, else build/bench/src/gantrel. Every process is stopped at the end.
"""

import argparse
import os
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

PUBLISH_RESPONSE = 829  # PublishResponse_Encoding_DefaultBinary
DATA_CHANGE = 811  # DataChangeNotification_Encoding_DefaultBinary


class Reader:
    def __init__(self, b):
        self.b, self.i = b, 0

    def take(self, n):
        if self.i + n > len(self.b):
            raise ValueError("short message")
        v = self.b[self.i:self.i + n]
        self.i += n
        return v

    def u8(self):
        return self.take(1)[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def skip(self, n):
        self.take(n)

    def node_id(self):
        enc = self.u8()
        if enc == 0:
            return self.u8()
        if enc == 1:
            self.skip(1)
            return struct.unpack("<H", self.take(2))[0]
        if enc == 2:
            self.skip(2)
            return struct.unpack("<I", self.take(4))[0]
        raise ValueError("unexpected node id encoding %d" % enc)

    def string(self):
        n = self.i32()
        if n > 0:
            self.skip(n)

    def diagnostic_info(self):
        mask = self.u8()
        for bit in (0x01, 0x02, 0x04, 0x08):
            if mask & bit:
                self.skip(4)
        if mask & 0x10:
            self.string()
        if mask & 0x20:
            self.skip(4)
        if mask & 0x40:
            self.diagnostic_info()


def count_notifications(body):
    """Data-change notifications in a service message body, or 0 if it is no PublishResponse."""
    r = Reader(body)
    if r.node_id() != PUBLISH_RESPONSE:
        return 0
    r.skip(8 + 4 + 4)  # timestamp, request handle, service result
    r.diagnostic_info()
    for _ in range(max(r.i32(), 0)):  # string table
        r.string()
    r.node_id()  # additional header
    if r.u8() in (1, 2):
        r.skip(max(r.i32(), 0))
    r.skip(4)  # subscription id
    r.skip(4 * max(r.i32(), 0))  # available sequence numbers
    r.skip(1 + 4 + 8)  # more notifications, sequence number, publish time
    total = 0
    for _ in range(max(r.i32(), 0)):
        type_id = r.node_id()
        enc = r.u8()
        length = r.i32() if enc in (1, 2) else 0
        start = r.i
        if type_id == DATA_CHANGE and enc == 1:
            total += max(r.i32(), 0)
        r.i = start + max(length, 0)
    return total


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return bytes(buf)


class Relay:
    """TCP relay 127.0.0.1:port -> the peer, one relayed connection per client one. Counts the notifications of the
    server's PublishResponses (whole messages, chunks reassembled) before passing their final
    chunk on; freeze() stops passing server chunks at the next message boundary."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.responses = 0  # PublishResponses carrying data changes
        self.errors = []
        self._lock = threading.Lock()
        self._frozen = threading.Event()
        self._idle = threading.Event()  # set while frozen and holding no message part
        self._stop = False
        self._socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def notifications(self):
        with self._lock:
            return self.sent

    def notifications_per_response(self):
        with self._lock:
            return self.sent / self.responses if self.responses else 0.0

    def freeze(self, timeout=10.0):
        self._frozen.set()
        if not self._idle.wait(timeout):
            raise RuntimeError("relay did not reach a message boundary within %.0fs" % timeout)

    def close(self):
        self._stop = True
        for s in [self.listener] + self._socks:
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        while not self._stop:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._socks += [client, server]
            threading.Thread(target=self._pipe, args=(client, server), daemon=True).start()
            threading.Thread(target=self._from_server, args=(server, client),
                             daemon=True).start()

    def _pipe(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass

    def _from_server(self, src, dst):
        parts = {}  # request id -> body so far
        try:
            while not self._stop:
                if self._frozen.is_set() and not parts:
                    self._idle.set()
                    time.sleep(0.05)
                    continue
                head = recv_exact(src, 8)
                if head is None:
                    break
                kind, final, size = head[:3], head[3:4], struct.unpack("<I", head[4:8])[0]
                rest = recv_exact(src, size - 8)
                if rest is None:
                    break
                if kind == b"MSG":
                    # channel id, token id (security None: no signature, no padding), then
                    # sequence number and request id.
                    request_id = struct.unpack("<I", rest[12:16])[0]
                    body = parts.pop(request_id, b"") + rest[16:]
                    if final == b"C":
                        parts[request_id] = body
                    elif final == b"F":
                        try:
                            n = count_notifications(body)
                        except ValueError as e:
                            self.errors.append(str(e))
                            n = 0
                        with self._lock:
                            self.sent += n
                            self.responses += n > 0
                dst.sendall(head + rest)
        except OSError:
            pass


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tick(metrics, nodes):
    """The latest peer tick any gauge shows: Bulk.i holds tick + i."""
    return max(metrics.get("bulk_%d" % i, 0) - i for i in range(nodes))


def write_node_list(path, nodes):
    with open(path, "w") as f:
        for i in range(nodes):
            f.write("- nodeName: ns=1;s=Bulk.%d\n  metricName: bulk_%d\n" % (i, i))


def startup(a):
    with tempfile.TemporaryDirectory(prefix="gantrel-startup-") as tmp:
        node_list = os.path.join(tmp, "nodes.yaml")
        write_node_list(node_list, a.nodes)
        with harness.Peer(bulk=a.nodes, bulk_interval=0, start_timeout=600,
                          max_items_per_subscription=a.cap) as peer:
            port = harness.free_port()
            t0 = time.monotonic()
            with harness.Gantrel(["-config", node_list, "-endpoint", peer.endpoint, "-port",
                                  port], binary=a.gantrel) as g:
                g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=600)
                serving = time.monotonic() - t0
                m = harness.wait_for_metrics(
                    port, lambda m: m.get("gantrel_message_count", 0) >= a.nodes,
                    timeout=600, proc=g)
                every = time.monotonic() - t0
    print("nodes %d: serving after %.1f s, every gauge's first value after %.1f s, "
          "gantrel resident %.1f MiB" % (a.nodes, serving, every,
                                         m["process_resident_memory_bytes"] / 2**20))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=5000)
    ap.add_argument("--interval", type=int, default=100, help="peer change interval, ms")
    ap.add_argument("--buffer-size", type=int, default=64)
    ap.add_argument("--warmup", type=float, default=10.0)
    ap.add_argument("--window", type=float, default=20.0)
    ap.add_argument("--gantrel", default=os.environ.get("GANTREL_BIN") or os.path.join(
        HERE, "..", "build", "bench", "src", "gantrel"))
    ap.add_argument("--startup", action="store_true", help="measure start-up instead")
    ap.add_argument("--cap", type=int, default=None,
                    help="the peer's monitored items per subscription (default: no cap)")
    a = ap.parse_args()
    if a.startup:
        startup(a)
        return

    tmp = tempfile.TemporaryDirectory(prefix="gantrel-throughput-")
    node_list = os.path.join(tmp.name, "nodes.yaml")
    write_node_list(node_list, a.nodes)

    peer = relay = g = None
    try:
        peer = harness.Peer(bulk=a.nodes, bulk_interval=a.interval, start_timeout=120,
                            max_items_per_subscription=a.cap).start()
        peer_pid = peer._proc.pid
        relay = Relay(peer.port)
        port = harness.free_port()
        g = harness.Gantrel(["-config", node_list, "-endpoint",
                             "opc.tcp://127.0.0.1:%d" % relay.port, "-port", port,
                             "-buffer-size", a.buffer_size, "-read-timeout", "5s"],
                            binary=a.gantrel).start()
        g.wait_for_line(r"Serving metrics on :%d$" % port, timeout=120)
        harness.wait_for_metrics(port, lambda m: m.get("gantrel_message_count", 0) > 0,
                                 timeout=60, proc=g)
        time.sleep(a.warmup)

        def sample():
            t = time.monotonic()
            m = harness.parse_metrics(harness.scrape(port, timeout=30).text)
            return dict(t=t, m=m, sent=relay.notifications(), peer_cpu=cpu_seconds(peer_pid))

        s0 = sample()
        time.sleep(a.window)
        s1 = sample()
        relay.freeze()
        time.sleep(2.0)  # gantrel drains its queue
        m_end = harness.parse_metrics(harness.scrape(port, timeout=30).text)
        sent_total = relay.notifications()
        counted_total = m_end["gantrel_message_count"]
        if not g.running():
            raise RuntimeError("gantrel exited:\n" + g.stderr())
    finally:
        if g is not None:
            g.stop()
        if relay is not None:
            relay.close()
        if peer is not None:
            peer.stop()
        tmp.cleanup()

    dt = s1["t"] - s0["t"]
    counted = s1["m"]["gantrel_message_count"] - s0["m"]["gantrel_message_count"]
    sent = s1["sent"] - s0["sent"]
    ticks = tick(s1["m"], a.nodes) - tick(s0["m"], a.nodes)
    cpu = s1["m"]["process_cpu_seconds_total"] - s0["m"]["process_cpu_seconds_total"]
    peer_cpu = s1["peer_cpu"] - s0["peer_cpu"]
    print("nodes %d, change interval %d ms, -buffer-size %d, window %.1f s after %.0f s warm-up"
          % (a.nodes, a.interval, a.buffer_size, dt, a.warmup))
    print("peer changes made      %10.0f /s  (%.1f ticks/s of %d nodes; nominal %.1f; from the "
          "newest gauge value)"
          % (ticks * a.nodes / dt, ticks / dt, a.nodes, 1000.0 / a.interval))
    print("notifications sent     %10.0f /s  (counted on the wire; %.0f per PublishResponse)"
          % (sent / dt, relay.notifications_per_response()))
    print("reached the gauges     %10.0f /s  (gantrel_message_count)" % (counted / dt))
    print("dropped                %10d     of %d sent in the whole run (sent - counted after "
          "a drain)" % (sent_total - counted_total, sent_total))
    print("gantrel CPU            %10.0f ns per notification reaching a gauge, %.0f ns per "
          "notification received  (%.1f%% of one core)"
          % (cpu / counted * 1e9 if counted else float("nan"),
             cpu / sent * 1e9 if sent else float("nan"), 100.0 * cpu / dt))
    print("gauges never left 0    %10d     of %d at the end of the window"
          % (sum(1 for i in range(a.nodes) if s1["m"].get("bulk_%d" % i, 0) == 0), a.nodes))
    print("gantrel resident       %10.1f MiB" % (s1["m"]["process_resident_memory_bytes"] / 2**20))
    print("peer CPU               %10.0f%% of one core  (%.0f ns per notification sent)"
          % (100.0 * peer_cpu / dt, peer_cpu / sent * 1e9 if sent else float("nan")))
    if relay.errors:
        print("relay could not read %d messages: %s" % (len(relay.errors), relay.errors[0]))


if __name__ == "__main__":
    main()
