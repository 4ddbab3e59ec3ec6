#!/bin/bash
# A call to the settings service that no client of ours makes, by name; run as the test's
# technician (polkit grants him every action), so that only the service's own checks of the
# arguments stand between the call and the machine.
set -u
card=$(grep -l '^0x5a17$' /sys/bus/pci/devices/*/vendor | head -n 1)
card=$(basename "$(dirname "$card")")
long=$(head -c 60000 /dev/zero | tr '\0' 'x')
call() { busctl --system --timeout=60 call com.quorvex.OctaSetup1 /com/quorvex/OctaSetup1 "$@"; }
api=com.quorvex.OctaSetup1
case "$1" in
	apply-no-arguments) call $api Apply ;;
	apply-wrong-types) call $api Apply sbb 8X true false ;;
	apply-clock-as-number) call $api Apply 'ua(syy)b' 8 0 false ;;
	apply-clock-3x) call $api Apply 'sa(syy)b' 3X 0 false ;;
	apply-clock-empty) call $api Apply 'sa(syy)b' '' 0 false ;;
	apply-unknown-card) call $api Apply 'sa(syy)b' 8X 1 0000:3f:1f.7 2 8 false ;;
	apply-port-past-h) call $api Apply 'sa(syy)b' 8X 1 "$card" 8 8 false ;;
	apply-level-not-offered) call $api Apply 'sa(syy)b' 8X 1 "$card" 2 7 false ;;
	apply-path-as-card) call $api Apply 'sa(syy)b' 8X 1 "../../../etc/passwd" 2 8 false ;;
	apply-long-clock) call $api Apply 'sa(syy)b' "$long" 0 false ;;
	apply-long-card) call $api Apply 'sa(syy)b' 8X 1 "$long" 2 8 false ;;
	revert-wrong-types) call $api Revert s yes ;;
	join-with-argument) call $api JoinGroup s root ;;
	unknown-method) call $api Format s /dev/vda ;;
	properties-set) call org.freedesktop.DBus.Properties Set ssv $api Clock s 8X ;;
	*) echo "no such call: $1" >&2; exit 2 ;;
esac
