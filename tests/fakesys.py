"""A fake sysfs tree (and /dev) with the kernel's symlinks, for the Serial Ports window's
journeys and the benchmark: PCI functions under devices/pci0000:00 with bus/pci/devices
links, ttyS slots with class/tty links, under their device (layout "old") or under a port
child of it (layout "new", 0000:03:00.0:0/0000:03:00.0:0.N)."""

import os


class Tree:
    def __init__(self, base):
        self.root = os.path.join(base, "sys")
        self.dev = os.path.join(base, "dev")
        for d in ("bus/pci/devices", "bus/pci/drivers/serial", "bus/platform", "bus/serial-base",
                  "class/tty", "devices/platform/serial8250"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.makedirs(self.dev, exist_ok=True)
        self._link(os.path.join(self.root, "devices/platform/serial8250/subsystem"),
                   os.path.join(self.root, "bus/platform"))

    @staticmethod
    def _link(at, target):
        os.makedirs(os.path.dirname(at), exist_ok=True)
        if not os.path.lexists(at):
            os.symlink(os.path.relpath(target, os.path.dirname(at)), at)

    @staticmethod
    def _write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def function(self, pci):
        return os.path.join(self.root, "devices/pci0000:00", pci)

    def add_function(self, pci, vendor, device, bar2=0, line=0, irq=None, driver=None):
        d = self.function(pci)
        cfg = bytearray(64)
        cfg[0:2] = vendor.to_bytes(2, "little")
        cfg[2:4] = device.to_bytes(2, "little")
        cfg[24:28] = bar2.to_bytes(4, "little")
        cfg[60] = line
        self._write(os.path.join(d, "config"), bytes(cfg))
        if irq is not None:
            self._write(os.path.join(d, "irq"), "%d\n" % irq)
        self._link(os.path.join(d, "subsystem"), os.path.join(self.root, "bus/pci"))
        if driver:
            os.makedirs(os.path.join(self.root, "bus/pci/drivers", driver), exist_ok=True)
            self._link(os.path.join(d, "driver"), os.path.join(self.root, "bus/pci/drivers", driver))
        self._link(os.path.join(self.root, "bus/pci/devices", pci), d)

    def add_tty(self, n, pci, layout, type_, port=0, irq=0, uartclk=1843200, child=0):
        parent = self.function(pci) if pci else os.path.join(self.root, "devices/platform/serial8250")
        base = pci or "serial8250"
        if layout == "new":
            parent = os.path.join(parent, base + ":0", "%s:0.%d" % (base, child))
            self._link(os.path.join(parent, "subsystem"), os.path.join(self.root, "bus/serial-base"))
        name = "ttyS%d" % n
        tty = os.path.join(parent, "tty", name)
        empty = type_ == 0
        for attr, value in (("type", type_), ("line", n), ("irq", 0 if empty else irq),
                            ("uartclk", 0 if empty else uartclk), ("io_type", 0)):
            self._write(os.path.join(tty, attr), "%d\n" % value)
        self._write(os.path.join(tty, "port"), "0x%X\n" % (0 if empty else port))
        if type_ == 4:
            # A 16550A's receive FIFO trigger level, at the kernel's default of 8 bytes.
            self._write(os.path.join(tty, "rx_trig_bytes"), "8\n")
        self._link(os.path.join(tty, "device"), parent)
        self._link(os.path.join(self.root, "class/tty", name), tty)
        node = os.path.join(self.dev, name)
        self._write(node, "")
        os.chmod(node, 0o660)
        return tty

    def claimed_card(self, pci, bar2, irq, layout, first, uartclk=1843200, device=0x2A41, ports=8):
        self.add_function(pci, 0x5A17, device, bar2, 11, irq, "serial")
        for k in range(ports):
            self.add_tty(first + k, pci, layout, 4, (bar2 & 0xFFFE) + 8 * k, irq, uartclk, k)
