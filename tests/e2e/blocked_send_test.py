"""End to end: a server that stops reading cannot hold gantrel's exit.

A small proxy between gantrel and the test peer forwards everything until gantrel has sent a
given number of bytes, and from then on reads nothing more from gantrel (the server's answers
still pass). A node list far larger than the socket buffers then leaves gantrel's
CreateMonitoredItems blocked in its send, and SIGTERM must still end gantrel within the 2 s that
closing is allowed.
"""

import signal
import socket
import tempfile
import threading
import time
import unittest

import harness


class StallingProxy:
    """Forwards one connection to `target`; stops reading from the client once it has passed
    `limit` bytes of the client's on. `stalled` is set then."""

    def __init__(self, target, limit):
        host, port = target.rsplit(":", 1)
        self._target = (host, int(port))
        self._limit = limit
        self.stalled = threading.Event()
        # A fixed receive buffer (no autotuning) keeps what the kernel takes in for the proxy
        # small; the client's send buffer grows to at most 4 MB (Linux's default tcp_wmem).
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._socks = [self._listener]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self._listener.settimeout(30)
        try:
            client, _ = self._listener.accept()
        except OSError:
            return
        server = socket.create_connection(self._target, timeout=10)
        server.settimeout(None)
        self._socks += [client, server]
        threading.Thread(target=self._pump, args=(server, client, None), daemon=True).start()
        self._pump(client, server, self._limit)

    def _pump(self, src, dst, limit):
        passed = 0
        try:
            while limit is None or passed < limit:
                data = src.recv(65536 if limit is None else min(65536, limit - passed))
                if not data:
                    break
                dst.sendall(data)
                passed += len(data)
        except OSError:
            return
        if limit is not None and passed >= limit:
            self.stalled.set()  # and read nothing more from the client

    def close(self):
        for s in self._socks:
            try:
                s.close()
            except OSError:
                pass


def tail(g):
    """gantrel's last log lines, cut short: a line per node names its long node id."""
    return "\n".join(l[:160] for l in g.lines()[-8:])


class BlockedSendTest(unittest.TestCase):
    def test_a_server_that_stops_reading_cannot_hold_the_exit(self):
        with harness.Peer() as peer, tempfile.TemporaryDirectory() as tmp:
            # 2000 nodes go in one CreateMonitoredItems call: about 8 MB, more than the socket
            # buffers hold. The session's own messages are a few kB, so the proxy stalls
            # inside that call.
            nodes = harness.write_node_list(
                tmp, [("ns=1;s=%04d%s" % (i, "x" * 4000), "m%d" % i) for i in range(2000)])
            proxy = StallingProxy(peer.endpoint[len("opc.tcp://"):], limit=256 * 1024)
            self.addCleanup(proxy.close)
            g = harness.Gantrel(["-config", nodes, "-endpoint",
                                 "opc.tcp://127.0.0.1:%d" % proxy.port,
                                 "-port", harness.free_port()]).start()
            self.addCleanup(g.stop)
            g.wait_for_line(r"Connected successfully$", timeout=30)
            self.assertTrue(proxy.stalled.wait(30), tail(g))
            time.sleep(1)  # the socket buffers fill; the send blocks
            self.assertTrue(g.running(), tail(g))
            g.send_signal(signal.SIGTERM)
            # Closing is bounded at 2 s; the rest is slack for a loaded machine.
            try:
                status = g.wait(8)
            except AssertionError:
                self.fail("gantrel still ran 8 s after SIGTERM; its last lines:\n" + tail(g))
            self.assertEqual(status, -signal.SIGTERM, tail(g))


if __name__ == "__main__":
    unittest.main()
