#!/bin/bash
# One boot's step of the settings-across-restarts test, chosen by the state file, which is
# advanced (and synced) before anything else: a boot cut off in the middle does not run the
# same step again. Everything goes to the console, where the host reads it:
#   @@BOOT n                  the step this boot runs
#   @@BEGIN name / @@| line / @@END name exit-status guest-uptime
#   @@CUT events              the power is cut now (boot 1)
#   @@DONE n                  the step ran to its end; the machine powers off
# The host judges what it reads; this script only acts and reports.
set -u
export LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
STATE=/var/lib/octa-system-test
BUSCALLS=(apply-no-arguments apply-wrong-types apply-clock-as-number apply-clock-3x
	apply-clock-empty apply-unknown-card apply-port-past-h apply-level-not-offered
	apply-path-as-card apply-long-clock apply-long-card revert-wrong-types join-with-argument
	unknown-method properties-set)
OURS=(/etc/octa-setup/ports.conf /etc/udev/rules.d/60-octa-serial.rules
	/etc/default/grub.d/octa-setup.cfg)

boot=$(cat "$STATE/boot")
echo $((boot + 1)) > "$STATE/boot.new"
sync "$STATE/boot.new"
mv "$STATE/boot.new" "$STATE/boot"
sync "$STATE"
echo "@@BOOT $boot"

# A case: its output whole, then printed with a prefix that no kernel message carries.
case_() {
	local name=$1 rc
	shift
	"$@" > /tmp/case.out 2>&1
	rc=$?
	echo "@@BEGIN $name"
	sed 's/^/@@| /' /tmp/case.out
	echo "@@END $name $rc $(cut -d' ' -f1 /proc/uptime)"
}

# As a user logged in (su -l opens a logind session through PAM), so that polkit judges the
# real user of a real session.
as() {
	local user=$1
	shift
	su -l "$user" -c "$*" < /dev/null
}

# Every entry of /etc with its type, mode and owners, and every regular file's checksum.
etc_state() {
	find /etc -xdev -printf '%y %m %u %g %p -> %l\n' | sort
	find /etc -xdev -type f -print0 | sort -z | xargs -0 sha256sum --
}

# The service's files, whole: each one's checksum and text; and what else lies beside them
# (a temporary file of a write that was cut off).
ours() {
	local f
	for f in "${OURS[@]}"; do
		if [ -e "$f" ]; then
			echo "file $f $(sha256sum < "$f" | cut -d' ' -f1) $(stat -c %s "$f")"
			sed 's/^/  | /' "$f"
		else
			echo "absent $f"
		fi
	done
	for d in /etc/octa-setup /etc/udev/rules.d /etc/default/grub.d; do
		[ -d "$d" ] && find "$d" -mindepth 1 -maxdepth 1 -printf 'entry %p\n'
		[ -d "$d" ] || echo "nodir $d"
	done
}

# The boot's end: running (or degraded, with the failed units named).
boot_finished() {
	timeout 300 systemctl is-system-running --wait
	systemctl --failed --no-pager --plain --no-legend
}

# udev's properties of every port that has a device.
udev_info() {
	local t
	for t in /sys/class/tty/ttyS*; do
		[ -e "$t/device" ] || continue
		echo "== ${t##*/}"
		udevadm info --query=property --name="${t##*/}"
	done
}

# The service leaves when it has nothing to do: within three minutes.
wait_idle() {
	local i
	for i in $(seq 1 180); do
		if ! systemctl is-active -q octa-setupd.service; then
			echo "inactive after $i s"
			return 0
		fi
		sleep 1
	done
	systemctl status --no-pager octa-setupd.service
	return 1
}

# What the service, the bus, polkit and udev said in this boot, for the reader of the console.
journal() {
	journalctl -b --no-pager -o short-monotonic -u octa-setupd.service -u dbus.service \
		-u polkit.service -u systemd-udevd.service | tail -n 120
}

ports_json() { slotscan --ports --json --clock 8X; }
ports_text() { slotscan --ports --clock 8X; }

# Boot 1: the admin's apply, cut off while it writes. inotify tells when the service creates
# a file beside ours (its temporary file); at the second one (the first file is then written
# and renamed, the next one half-written) the machine is reset at once, without a sync.
cut_apply() {
	local temps=0 events="" ev path
	coproc WATCH { exec inotifywait -m -r -q -e create,moved_to --format '%e %w%f' /etc 2>&1; }
	sleep 2
	echo "@@ARMED"
	su -l admin -c 'slotscan --apply --clock 8X' < /dev/null > /tmp/apply.out 2>&1 &
	local apply=$!
	while :; do
		if ! read -t 1 -r ev path <&"${WATCH[0]}"; then
			kill -0 "$apply" 2> /dev/null && continue
			break
		fi
		case "$path" in
			/etc/octa-setup/* | /etc/udev/rules.d/* | /etc/default/grub.d/*) ;;
			*) continue ;;
		esac
		events="$events $ev:$path"
		case "$path" in
			*/ports.conf | */60-octa-serial.rules | */octa-setup.cfg) continue ;;
		esac
		[ "$ev" = CREATE ] || continue
		temps=$((temps + 1))
		if [ "$temps" -ge 2 ]; then
			echo "@@CUT while writing:$events"
			echo b > /proc/sysrq-trigger
		fi
	done
	# The apply ended before a second temporary file: cut now, before anything syncs.
	echo "@@CUT after the apply ended ($temps temporary files):$events"
	echo b > /proc/sysrq-trigger
}

case "$boot" in
1)
	case_ etc-before etc_state
	case_ ports-before ports_json
	case_ ports-before-text ports_text
	case_ guest-apply as guest slotscan --apply --clock 8X
	case_ etc-after-guest etc_state
	case_ guest-check as guest slotscan --apply --clock 8X --check
	case_ admin-check as admin slotscan --apply --clock 8X --check
	for call in "${BUSCALLS[@]}"; do
		case_ "bus-$call" as admin /usr/local/sbin/octa-bus-call "$call"
	done
	case_ etc-after-calls etc_state
	case_ journal journal
	cut_apply
	;;
2)
	case_ ours-after-cut ours
	case_ ports-after-cut ports_json
	case_ admin-check as admin slotscan --apply --clock 8X --check
	case_ admin-apply as admin slotscan --apply --clock 8X
	case_ ours-applied ours
	case_ ports-applied ports_json
	;;
3)
	case_ setupd-at-boot systemctl is-active octa-setupd.service
	case_ ports-at-boot ports_json
	case_ ports-at-boot-text ports_text
	case_ names find /dev/serial/octa -printf '%y %p -> %l\n'
	case_ udev-info udev_info
	case_ boot-finished boot_finished
	case_ critical-chain systemd-analyze critical-chain --no-pager
	case_ security systemd-analyze security --no-pager octa-setupd.service
	case_ admin-revert as admin slotscan --revert
	case_ setupd-idle wait_idle
	;;
4)
	case_ etc-reverted etc_state
	case_ ours-reverted ours
	case_ ports-reverted ports_json
	;;
*)
	echo "@@DONE $boot nothing to do"
	;;
esac
case_ journal journal
echo "@@DONE $boot"
sync
systemctl poweroff
