#!/usr/bin/env python3
"""Copies what the image needs out of a full Debian root file system into a
new, lean one, and says which packages the copied files came from.

  lean-root.py FULL LEAN PACKAGES-OUT [--exe PATH]... [--tree PATH]...
               [--file PATH]... [--applet NAME]...

  --exe PATH     a program: copied with every shared library it needs,
                 found by its ELF dynamic section (readelf) in the
                 multiarch library folders of FULL, and its interpreter
  --tree PATH    a folder, copied whole (tzdata's zoneinfo)
  --file PATH    one file or symbolic link (and the file it points to)
  --applet NAME  /usr/bin/NAME as a link to busybox (one of the --exe)
  --package NAME a package the image holds although dpkg lists none of
                 the copied files as its own (ca-certificates, whose
                 bundle its maintainer script makes)

The folders /bin, /sbin and /lib* of merged /usr are links as in FULL.
For every package that owns a copied file (from FULL's dpkg database),
its copyright file is copied and its dpkg status paragraph written to
/var/lib/dpkg/status.d/PACKAGE, as images without dpkg keep it, so that
scanners still see which packages the image holds; PACKAGES-OUT gets their
names, one a line.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def canonical(path):
    """PATH with the merged-/usr aliases taken away (/lib/x -> /usr/lib/x)."""
    parts = path.lstrip("/").split("/", 1)
    if parts[0] in MERGED:
        return "/usr/" + "/".join(parts)
    return path


class Copier:
    def __init__(self, full, lean):
        self.full, self.lean = full, lean
        self.copied = set()

    def resolve(self, path):
        """PATH inside FULL with every link followed inside FULL."""
        seen = 0
        path = canonical(path)
        while True:
            real = self.full + path
            if not os.path.islink(real):
                return path
            target = os.readlink(real)
            if not target.startswith("/"):
                target = os.path.normpath(os.path.join(os.path.dirname(path), target))
            path = canonical(target)
            seen += 1
            if seen > 40:
                sys.exit(f"lean-root: link loop at {path}")

    def copy(self, path):
        """Copies PATH (a file or a link and what it points to)."""
        path = canonical(path)
        while path not in self.copied:
            self.copied.add(path)
            src, dst = self.full + path, self.lean + path
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.islink(src):
                target = os.readlink(src)
                os.symlink(target, dst)
                if not target.startswith("/"):
                    target = os.path.join(os.path.dirname(path), target)
                path = canonical(os.path.normpath(target))
                continue
            if not os.path.exists(src):
                sys.exit(f"lean-root: {path} is not in {self.full}")
            shutil.copy2(src, dst, follow_symlinks=False)
            os.chown(dst, os.lstat(src).st_uid, os.lstat(src).st_gid, follow_symlinks=False)

    def tree(self, path):
        for folder, dirs, files in os.walk(self.full + path):
            rel = folder[len(self.full):]
            for name in dirs:
                if os.path.islink(os.path.join(folder, name)):
                    self.copy(os.path.join(rel, name))
            for name in files:
                self.copy(os.path.join(rel, name))

    def elf(self, path, lib_dirs):
        """Copies the program or library PATH and, recursively, what it loads."""
        todo = [path]
        done = set()
        while todo:
            p = self.resolve(todo.pop())
            if p in done:
                continue
            done.add(p)
            self.copy(p)
            out = subprocess.run(["readelf", "-dlW", self.full + p], check=True,
                                 capture_output=True, text=True).stdout
            interp = re.search(r"\[Requesting program interpreter: ([^\]]+)\]", out)
            if interp:
                self.copy(interp.group(1))
                todo.append(interp.group(1))
            for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
                for d in lib_dirs:
                    candidate = canonical(os.path.join(d, lib))
                    if os.path.lexists(self.full + candidate):
                        self.copy(candidate)
                        todo.append(candidate)
                        break
                else:
                    sys.exit(f"lean-root: {lib}, needed by {p}, is not in {self.full}")


def owners(full):
    """Every file path dpkg lists (canonical form) with its package."""
    table = {}
    for listing in glob.glob(os.path.join(full, "var/lib/dpkg/info/*.list")):
        package = os.path.basename(listing)[:-5].split(":")[0]
        with open(listing, encoding="utf-8", errors="replace") as f:
            for line in f:
                table.setdefault(canonical(line.rstrip("\n")), package)
    return table


def status_paragraphs(full):
    with open(os.path.join(full, "var/lib/dpkg/status"), encoding="utf-8") as f:
        text = f.read()
    out = {}
    for para in text.split("\n\n"):
        m = re.search(r"^Package: (\S+)$", para, re.M)
        if m and re.search(r"^Status: .* installed$", para, re.M):
            out[m.group(1)] = para.strip() + "\n"
    return out


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    full, lean, packages_out = args[:3]
    opts = {"--exe": [], "--tree": [], "--file": [], "--applet": [], "--package": []}
    rest = args[3:]
    for i in range(0, len(rest), 2):
        if rest[i] not in opts or i + 1 >= len(rest):
            print(__doc__, file=sys.stderr)
            sys.exit(2)
        opts[rest[i]].append(rest[i + 1])
    c = Copier(full.rstrip("/"), lean.rstrip("/"))
    for name in MERGED:
        if os.path.islink(os.path.join(full, name)):
            os.symlink(os.readlink(os.path.join(full, name)), os.path.join(lean, name))
    lib_dirs = sorted(d[len(c.full):] for d in glob.glob(c.full + "/usr/lib/*-linux-gnu*"))
    lib_dirs += ["/usr/lib"]
    for exe in opts["--exe"]:
        c.elf(exe, lib_dirs)
    for tree in opts["--tree"]:
        c.tree(tree)
    for f in opts["--file"]:
        c.copy(f)
    busybox = next((canonical(e) for e in opts["--exe"] if e.endswith("/busybox")), None)
    for applet in opts["--applet"]:
        os.symlink(os.path.relpath(busybox, "/usr/bin"), lean + "/usr/bin/" + applet)

    table = owners(full)
    packages = sorted({table[p] for p in c.copied if p in table} | set(opts["--package"]))
    status = status_paragraphs(full)
    os.makedirs(lean + "/var/lib/dpkg/status.d", exist_ok=True)
    for package in packages:
        with open(f"{lean}/var/lib/dpkg/status.d/{package}", "w", encoding="utf-8") as f:
            f.write(status[package])
        copyright = f"/usr/share/doc/{package}/copyright"
        if os.path.lexists(full + copyright):
            c.copy(copyright)
    with open(packages_out, "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in packages))


if __name__ == "__main__":
    main()
