#!/bin/sh
# Runs inside the new root filesystem (chroot) once, when the image is built.
set -eu
guest=/tmp/guest
version=$(ls /lib/modules)
depmod "$version"

echo tandrel-machine >/etc/hostname
printf 'host\t/mnt/host\t9p\ttrans=virtio,ro,nofail\t0\t0\n' >>/etc/fstab
mkdir -p /mnt/host

install -m 0755 "$guest/tandrel-agent" /usr/local/sbin/tandrel-agent
install -m 0644 "$guest/tandrel-agent.service" /etc/systemd/system/tandrel-agent.service
systemctl enable tandrel-agent.service

# Nothing on a serial line but what the tests put there: no getty on any
# tty but the virtio console, no timers that would wake apt or the clock.
systemctl mask serial-getty@ttyS0.service getty@tty1.service \
	apt-daily.timer apt-daily-upgrade.timer systemd-timesyncd.service e2scrub_all.timer fstrim.timer 2>/dev/null || true
systemctl set-default multi-user.target

# Root logs in on the console without a password (the console is a socket
# only the host's test reads).
passwd -d root
mkdir -p /etc/systemd/system/serial-getty@hvc0.service.d
cat >/etc/systemd/system/serial-getty@hvc0.service.d/autologin.conf <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --noclear --keep-baud 115200,57600,38400,9600 %I $TERM
UNIT

# Two users in dialout, one outside it. The tests give them user managers
# (loginctl enable-linger) when they need them.
for user in tess una; do
	useradd --create-home --shell /bin/sh --groups dialout "$user"
done
useradd --create-home --shell /bin/sh otto

rm -rf "$guest"
