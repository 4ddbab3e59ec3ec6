"""The cables and plugs on QEMU's serial ports, played by this process.

Every guest port's chardev connects over TCP (127.0.0.1 only) to a listener of its own here.
A port's `Route` says where the bytes it transmits go: back to itself (a loopback plug), to
another port (a cable), or nowhere (nothing connected, nothing answers). A route may damage
the port's outgoing stream once on the way: flip bits of the byte at offset K, or drop it;
and it may pace it: deliver no more than so many bytes a second, as a UART at a rate would.
TCP, unlike QEMU's UDP chardev, loses nothing by itself, so every fault a case sees is one it
asked for.
"""

import asyncio
import time
from dataclasses import dataclass
from typing import Dict, Optional


@dataclass(frozen=True)
class Route:
    to: Optional[str]               # the port that hears this one; None: nobody
    flip_at: Optional[int] = None   # offset of the byte whose bits `mask` flips
    mask: int = 0x01
    drop_at: Optional[int] = None   # offset of the byte that never arrives
    pace: Optional[float] = None    # bytes a second delivered at most; None: as they come

    def damage(self, offset, data):
        """`data` starts at `offset` of the port's stream; returns what arrives."""
        end = offset + len(data)
        if self.flip_at is not None and offset <= self.flip_at < end:
            i = self.flip_at - offset
            data = data[:i] + bytes([data[i] ^ self.mask]) + data[i + 1:]
        if self.drop_at is not None and offset <= self.drop_at < end:
            i = self.drop_at - offset
            data = data[:i] + data[i + 1:]
        return data


class _Port:
    def __init__(self, name, route):
        self.name = name
        self.route = route
        self.server = None
        self.host_port = 0
        self.reader = None
        self.writer = None
        self.accepted = asyncio.Event()
        self.transmitted = 0   # bytes the guest's port sent into the wire
        self.delivered = 0     # bytes the wire gave to this port's receiver
        self.paced_until = 0.0  # when the paced bytes given so far are due (monotonic)


class Wire:
    """`plan` maps a port name (the chardev's id) to its Route: Route(own name) is a loopback
    plug, Route(other name) one end of a cable (the other end names this one), Route(None)
    nothing connected."""

    def __init__(self, plan):
        self.ports: Dict[str, _Port] = {n: _Port(n, r) for n, r in plan.items()}
        for p in self.ports.values():
            if p.route.to is not None and p.route.to not in self.ports:
                raise ValueError("%s is wired to unknown port %s" % (p.name, p.route.to))
        self._pumps = []

    async def listen(self):
        """Opens one listener per port; returns {name: TCP port} for the chardevs."""
        for p in self.ports.values():
            p.server = await asyncio.start_server(
                lambda r, w, p=p: self._accept(p, r, w), host="127.0.0.1", port=0)
            p.host_port = p.server.sockets[0].getsockname()[1]
        return {n: p.host_port for n, p in self.ports.items()}

    def _accept(self, port, reader, writer):
        if port.writer is not None:   # QEMU connects once; anyone else is turned away
            writer.close()
            return
        port.reader, port.writer = reader, writer
        port.server.close()
        port.accepted.set()

    async def connected(self, timeout):
        """Waits until every chardev has connected, then starts carrying bytes."""
        await asyncio.wait_for(
            asyncio.gather(*(p.accepted.wait() for p in self.ports.values())), timeout)
        self._pumps = [asyncio.create_task(self._pump(p)) for p in self.ports.values()]

    async def _pump(self, src):
        route = src.route
        dst = self.ports[route.to] if route.to is not None else None
        try:
            while True:
                data = await src.reader.read(65536)
                if not data:
                    return
                out = route.damage(src.transmitted, data)
                src.transmitted += len(data)
                if dst is not None and out:
                    await self._deliver(dst, out, route.pace)
        except (ConnectionError, OSError):
            return   # QEMU went away: the run is over for this port

    @staticmethod
    async def _deliver(dst, out, pace):
        if not pace:
            dst.writer.write(out)
            dst.delivered += len(out)
            await dst.writer.drain()
            return
        # Small slices, each when the pace allows it: a steady stream, not bursts. The pace
        # counts from the first byte of a burst after a pause, so a quiet wire saves up no
        # credit.
        now = time.monotonic()
        if dst.paced_until < now:
            dst.paced_until = now
        for i in range(0, len(out), 16):
            piece = out[i:i + 16]
            dst.paced_until += len(piece) / pace
            delay = dst.paced_until - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            dst.writer.write(piece)
            dst.delivered += len(piece)
            await dst.writer.drain()

    async def close(self):
        for task in self._pumps:
            task.cancel()
        await asyncio.gather(*self._pumps, return_exceptions=True)
        for p in self.ports.values():
            if p.server is not None:
                p.server.close()
            if p.writer is not None:
                p.writer.close()
        for p in self.ports.values():
            if p.server is not None:
                await p.server.wait_closed()

    def counts(self):
        """{name: (bytes the port transmitted, bytes delivered to it)}"""
        return {n: (p.transmitted, p.delivered) for n, p in self.ports.items()}
