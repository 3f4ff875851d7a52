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

# qsr_tarball RELEASE KIND: sets qsr_tar to the cached root file system of
# RELEASE (not printed: a command substitution would lose the cleanup), made
# once with mmdebstrap (--variant=apt: the essential packages and apt).
#   base   nothing more: what a user's minimal system has
#   build  plus the build group of scripts/install-deps, installed by that
#          script inside the chroot; remade when the script changes
# Written under a temporary name and moved into place when complete, so an
# interrupted run leaves no half tarball.
qsr_tarball() {
  local release=$1 kind=$2
  local tar=$qsr_chroots/$release-$kind.tar
  qsr_tar=$tar
  local key
  key="$release $kind $qsr_mirror"
  if [ "$kind" = build ]; then
    key="$key $(sha256sum "$qsr_root/scripts/install-deps" | cut -d' ' -f1)"
  fi
  if [ -f "$tar" ] && [ "$(cat "$tar.key" 2>/dev/null)" = "$key" ]; then
    return 0
  fi
  mkdir -p "$qsr_chroots"
  local tmp=$tar.tmp.$$
  qsr_on_exit "rm -f '$tmp'"
  local hooks=()
  if [ "$kind" = build ]; then
    hooks=(--customize-hook="upload $qsr_root/scripts/install-deps /tmp/install-deps"
      --customize-hook='chroot "$1" bash /tmp/install-deps build'
      --customize-hook='rm -f "$1/tmp/install-deps"')
  fi
  local log=$qsr_chroots/logs/mmdebstrap-$release-$kind.log
  mkdir -p "$qsr_chroots/logs"
  echo "$qsr_name: making the $release $kind root file system ($tar, log: $log)" >&2
  if ! mmdebstrap --variant=apt --format=tar "${hooks[@]}" "$release" "$tmp" \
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
# environment.
qsr_in() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
