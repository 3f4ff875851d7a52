# shellcheck shell=bash
# Shared by the packaging scripts: the supported Debian releases, the checks
# for the tools they need, the cached root file systems under
# build/chroots/, and chroots that are entered with /proc mounted and always
# taken down again (unmounted, then removed) when the script exits.
#
# A script sources this file after `set -euo pipefail` and sets `qsr_name`
# (the prefix of its messages).

qsr_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qsr_build=${BUILD:-build}
case $qsr_build in
  /*) ;;
  *) qsr_build=$qsr_root/$qsr_build ;;
esac
qsr_chroots=$qsr_build/chroots
qsr_mirror=${MIRROR:-http://deb.debian.org/debian}
qsr_supported="bookworm (Debian 12) and trixie (Debian 13)"

qsr_die() {
  echo "$qsr_name: $*" >&2
  exit 1
}

# The Debian version number of a release name; anything else stops the
# script before it writes anything.
qsr_release_number() {
  case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *)
      echo "$qsr_name: unsupported release '$1'; supported are $qsr_supported" >&2
      exit 2 ;;
  esac
}

# qsr_require TOOL PACKAGE: stops with what to install when TOOL is missing.
qsr_require() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "$qsr_name: $1 is missing; install it with 'apt-get install $2'" \
    "(or run 'bash scripts/install-deps packaging')" >&2
  exit 1
}

qsr_require_root() {
  [ "$(id -u)" -eq 0 ] || qsr_die "chroots need root; run it as root (sudo make ...)"
}

# SOURCE_DATE_EPOCH as the caller set it, else the time of the last commit.
qsr_source_date_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
  else
    git -C "$qsr_root" log -1 --format=%ct
  fi
}

# Cleanup runs in reverse order of registration on every exit.
qsr_cleanups=()
qsr_on_exit() {
  qsr_cleanups=("$1" "${qsr_cleanups[@]}")
}
qsr_run_cleanups() {
  local c
  for c in "${qsr_cleanups[@]}"; do
    eval "$c" || true
  done
}
trap qsr_run_cleanups EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Removes a chroot folder, but only once nothing is mounted below it: a
# bind mount left in place would otherwise take the host's files with it.
qsr_remove_tree() {
  local dir=$1
  [ -d "$dir" ] || return 0
  local m
  for m in $(findmnt -rn -o TARGET | grep -F "$dir" | sort -r); do
    umount -l "$m" || true
  done
  if findmnt -rn -o TARGET | grep -qF "$dir"; then
    echo "$qsr_name: $dir still has mounts; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# The architectures packages and images are made for (ARCHES narrows it),
# checked like the releases.
qsr_arches() {
  local a
  for a in ${ARCHES:-amd64 arm64}; do
    case $a in
      amd64 | arm64) echo "$a" ;;
      *)
        echo "$qsr_name: unsupported architecture '$a'; supported are amd64 and arm64" >&2
        exit 2 ;;
    esac
  done
}

# qsr_emulated COMMAND...: runs COMMAND with arm64 programs run by
# qemu-aarch64-static. binfmt_misc is not mounted on the build machines and
# registering an interpreter there would change the whole machine, so
# COMMAND runs in a user namespace of its own (every user and group id
# mapped to itself, so root stays root and files keep their owners), with
# its own mount and process namespaces and a binfmt_misc instance of its
# own (Linux 6.7 or later), in which qemu-aarch64-static is registered with
# the fix-binary flag: it is opened once, here, so it also runs programs
# inside a chroot that does not hold it. Everything goes away with
# COMMAND's last process; the network namespace stays the host's.
# COMMAND's standard input is empty (it runs as a background job).
qsr_emulated() {
  local qemu=/usr/bin/qemu-aarch64-static
  [ -x "$qemu" ] || qsr_die "$qemu is missing; install it with 'apt-get install qemu-user-static'"
  local magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  # The child waits until its id maps are written (from out here: writing
  # them needs the parent namespace's privileges).
  unshare --user --mount --pid --fork --propagation private --mount-proc bash -c '
    for _ in $(seq 500); do
      [ -n "$(cat /proc/self/uid_map)" ] && break
      sleep 0.01
    done
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
      echo "cannot mount binfmt_misc in a user namespace (needs Linux 6.7 or later)" >&2
      exit 125
    }
    echo ":qemu-aarch64:M::$0:$1:$2:F" >/proc/sys/fs/binfmt_misc/register
    shift 2
    exec "$@"' "$magic" "$mask" "$qemu" "$@" &
  local pid=$! _
  for _ in $(seq 500); do
    [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.01
  done
  echo '0 0 65536' >"/proc/$pid/uid_map" && echo '0 0 65536' >"/proc/$pid/gid_map" ||
    { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; qsr_die "cannot map the ids of a user namespace"; }
  local status=0
  wait "$pid" || status=$?
  [ "$status" -ne 125 ] || qsr_die "arm64 programs cannot run here: no binfmt_misc of its own for a user namespace"
  return "$status"
}

# qsr_tarball RELEASE KIND: sets qsr_tar to the cached root file system of
# RELEASE (not printed: a command substitution would lose the cleanup), made
# once with mmdebstrap (--variant=apt: the essential packages and apt).
#   base   nothing more: what a user's minimal system has
#   build  plus the build group of scripts/install-deps, installed by that
#          script inside the chroot; remade when the script changes
#   cross-arm64  amd64 with arm64 added, plus the cross-arm64 group of
#          scripts/install-deps (the aarch64 cross compiler and the :arm64
#          libraries); remade when the script changes
#   base-arm64  an arm64 system as base is for amd64, made under
#          qemu-aarch64-static (qsr_emulated)
# Written under a temporary name and moved into place when complete, so an
# interrupted run leaves no half tarball.
qsr_tarball() {
  local release=$1 kind=$2
  local tar=$qsr_chroots/$release-$kind.tar
  qsr_tar=$tar
  local key
  key="$release $kind $qsr_mirror"
  case $kind in
    build | cross-arm64) key="$key $(sha256sum "$qsr_root/scripts/install-deps" | cut -d' ' -f1)" ;;
  esac
  if [ -f "$tar" ] && [ "$(cat "$tar.key" 2>/dev/null)" = "$key" ]; then
    return 0
  fi
  mkdir -p "$qsr_chroots"
  local tmp=$tar.tmp.$$
  qsr_on_exit "rm -f '$tmp'"
  local hooks=() runner=()
  case $kind in
    build | cross-arm64)
      hooks=(--customize-hook="upload $qsr_root/scripts/install-deps /tmp/install-deps"
        --customize-hook="chroot \"\$1\" bash /tmp/install-deps $kind"
        --customize-hook='rm -f "$1/tmp/install-deps"') ;;
  esac
  case $kind in
    cross-arm64) hooks+=(--architectures=amd64,arm64) ;;
    base-arm64) hooks+=(--architectures=arm64); runner=(qsr_emulated) ;;
  esac
  local log=$qsr_chroots/logs/mmdebstrap-$release-$kind.log
  mkdir -p "$qsr_chroots/logs"
  echo "$qsr_name: making the $release $kind root file system ($tar, log: $log)" >&2
  if ! "${runner[@]}" mmdebstrap --variant=apt --format=tar "${hooks[@]}" "$release" "$tmp" \
    "$qsr_mirror" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    qsr_die "mmdebstrap $release failed (log: $log)"
  fi
  echo "$key" >"$tar.key.tmp.$$"
  mv -f "$tmp" "$tar"
  mv -f "$tar.key.tmp.$$" "$tar.key"
}

# qsr_enter TARBALL: unpacks it into a new folder under build/chroots/work
# with the host's resolver and /proc mounted, sets qsr_dir to it, and takes
# it down when the script exits. The chroot shares the host's network
# namespace, so a server on the host's loopback is reachable from inside.
qsr_enter() {
  local tar=$1
  mkdir -p "$qsr_chroots/work"
  local dir
  dir=$(mktemp -d "$qsr_chroots/work/$(basename "$tar" .tar).XXXXXX")
  qsr_on_exit "qsr_remove_tree '$dir'"
  tar -C "$dir" --numeric-owner -xf "$tar"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
  mount -t proc proc "$dir/proc"
  qsr_dir=$dir
}

# qsr_in DIR COMMAND...: runs COMMAND in the chroot DIR with a plain
# environment; under qemu-aarch64-static when qsr_arch is arm64.
qsr_arch=amd64
qsr_in() {
  local dir=$1 runner=()
  shift
  [ "$qsr_arch" = amd64 ] || runner=(qsr_emulated)
  "${runner[@]}" chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
