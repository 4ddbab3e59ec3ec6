#!/bin/sh
# QEMU's four-port PCI serial card (1b36:0004) poses as an OCTA-422 (5a17:2a41) for everything
# that reads sysfs: a copy of its configuration header with our IDs, and its first BAR (where
# QEMU's UARTs are) as the third, where the card keeps its ports, is bound over `config`,
# `vendor` and `device`. The kernel's driver has already taken the card by its real IDs, so
# its four ports are ttyS4-7 at the card's first four addresses, clocked at 1X; the card's
# other four addresses (the 32 bytes after them, free in the bridge's window) have no port.
# Runs before udev's coldplug, so that udev's rules see the card as ours from the start.
set -eu
found=0
for f in /sys/bus/pci/devices/*; do
	[ "$(cat "$f/vendor")" = 0x1b36 ] && [ "$(cat "$f/device")" = 0x0004 ] || continue
	copy=/run/octa-pose/${f##*/}
	mkdir -p "$copy"
	cat "$f/config" > "$copy/config"
	# Vendor 0x5A17 and device 0x2A41, little-endian, then BAR0 copied into BAR2.
	printf '\027\132\101\052' | dd of="$copy/config" bs=1 seek=0 conv=notrunc status=none
	dd if="$f/config" of="$copy/config" bs=1 skip=16 seek=24 count=4 conv=notrunc status=none
	echo 0x5a17 > "$copy/vendor"
	echo 0x2a41 > "$copy/device"
	for attr in config vendor device; do
		mount --bind "$copy/$attr" "$f/$attr"
	done
	found=$((found + 1))
done
[ "$found" -gt 0 ] || { echo "no QEMU pci-serial-4x to pose" >&2; exit 1; }
