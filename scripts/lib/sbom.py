#!/usr/bin/env python3
"""CycloneDX 1.6 SBOMs (JSON) of the Debian package and of the image, made
from dpkg's own records of the system they were built on.

  sbom.py package ROOT DEB RELEASE OUT
      the package DEB built in the chroot ROOT: its Depends (and
      Pre-Depends), resolved against the packages installed in ROOT, and
      theirs in turn, with the version installed there
  sbom.py image ROOT PACKAGES RELEASE ARCH NAME VERSION OUT
      the image made from ROOT: every package named in the file PACKAGES
      (one a line), with its version and dependencies as ROOT's dpkg
      database has them; QSR_IMAGE_DIGEST (sha256:...), when set, is the
      image manifest's digest, given as the image's hash

Each package's licences come from its copyright file in ROOT
(/usr/share/doc/PACKAGE/copyright) when that file is machine-readable:
the short names of its License fields, as SPDX identifiers where the
Debian name has one. Time stamps are SOURCE_DATE_EPOCH and the serial
number is derived from the content, so the same build gives the same
bytes.
"""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

RELEASE_NUMBERS = {"bookworm": "12", "trixie": "13"}

# Debian's short licence names (copyright-format 1.0) with an SPDX
# identifier; a name not listed here is given as a name.
SPDX = {
    "apache-2.0": "Apache-2.0",
    "artistic": "Artistic-1.0-Perl",
    "artistic-2.0": "Artistic-2.0",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "bsl-1.0": "BSL-1.0",
    "cc0-1.0": "CC0-1.0",
    "curl": "curl",
    "expat": "MIT",
    "mit": "MIT",
    "gpl-2": "GPL-2.0-only",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-2.0": "GPL-2.0-only",
    "gpl-2.0+": "GPL-2.0-or-later",
    "gpl-3": "GPL-3.0-only",
    "gpl-3+": "GPL-3.0-or-later",
    "gpl-3.0+": "GPL-3.0-or-later",
    "gpl-3+ with gcc-exception-3.1": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gpl-3+ with gcc exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "isc": "ISC",
    "lgpl-2": "LGPL-2.0-only",
    "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-3": "LGPL-3.0-only",
    "lgpl-3+": "LGPL-3.0-or-later",
    "mpl-2.0": "MPL-2.0",
    "openssl": "OpenSSL",
    "public-domain": None,
    "zlib": "Zlib",
}


def fail(message):
    print(f"sbom: {message}", file=sys.stderr)
    sys.exit(1)


def parse_paragraphs(text):
    """deb822 paragraphs as dicts (continuation lines kept, joined by \\n)."""
    paragraphs, fields, key = [], {}, None
    for line in text.splitlines():
        if not line.strip():
            if fields:
                paragraphs.append(fields)
            fields, key = {}, None
        elif line[0] in " \t" and key:
            fields[key] += "\n" + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip().lower()
            fields[key] = value.strip()
    if fields:
        paragraphs.append(fields)
    return paragraphs


class Status:
    """The installed packages of a dpkg database, by name and architecture."""

    def __init__(self, root):
        with open(os.path.join(root, "var/lib/dpkg/status"), encoding="utf-8") as f:
            entries = parse_paragraphs(f.read())
        self.packages = {}
        self.provides = {}
        for p in entries:
            if not p.get("status", "").endswith(" installed"):
                continue
            key = (p["package"], p.get("architecture", "all"))
            self.packages[key] = p
            for name in split_relations(p.get("provides", "")):
                self.provides.setdefault(name[0][0], []).append(key)

    def find(self, name, arch):
        """The installed package a relation on NAME[:QUAL] means for a
        package of ARCH: the same architecture, then arch all, then any."""
        name, _, qual = name.partition(":")
        want = [] if qual == "any" or not qual else [qual]
        for a in want + [arch, "all"]:
            if (name, a) in self.packages:
                return (name, a)
        for (n, a), p in list(self.packages.items()):
            if n == name and p.get("multi-arch") == "foreign":
                # A cross-build system holds a Multi-Arch: foreign package
                # for the build machine only; a system of ARCH holds the
                # same version of it for ARCH, which is what is recorded.
                self.packages[(n, arch)] = dict(p, architecture=arch)
                return (n, arch)
        for (n, a) in self.packages:
            if n == name:
                return (n, a)
        for key in self.provides.get(name, []):
            return key
        return None


def split_relations(text):
    """A Depends field as a list of alternatives, each [(name, version)]."""
    relations = []
    for part in text.replace("\n", " ").split(","):
        part = part.strip()
        if not part:
            continue
        alternatives = []
        for alt in part.split("|"):
            m = re.match(r"\s*([^\s(\[<]+)\s*(?:\(([^)]*)\))?", alt)
            if m:
                alternatives.append((m.group(1), (m.group(2) or "").strip()))
        relations.append(alternatives)
    return relations


def resolve(status, relations, arch):
    """The installed packages that satisfy RELATIONS (first alternative
    that is installed)."""
    found = []
    for alternatives in relations:
        for name, _ in alternatives:
            key = status.find(name, arch)
            if key:
                found.append(key)
                break
        else:
            fail(f"no installed package satisfies {alternatives[0][0]}")
    return found


def licences(root, package):
    """The licence choices of PACKAGE from its machine-readable copyright
    file, else a name pointing at the file."""
    path = os.path.join(root, "usr/share/doc", package, "copyright")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    paragraphs = parse_paragraphs(text)
    names = []
    if paragraphs and "copyright-format" in paragraphs[0].get("format", ""):
        for p in paragraphs:
            if "files" not in p or "license" not in p:
                continue
            short = p["license"].split("\n", 1)[0].strip()
            for name in re.split(r"\s+(?:or|and)\s+|\s*,\s*", short, flags=re.I):
                if name and name not in names:
                    names.append(name)
    else:
        # Not machine-readable: the licence texts it points to.
        for name in re.findall(r"/usr/share/common-licenses/([0-9A-Za-z_.+-]*[0-9A-Za-z+])", text):
            if name not in names:
                names.append(name)
        if not names:
            return [{"license": {"name": f"see /usr/share/doc/{package}/copyright"}}]
        return [{"license": {"name": name}} for name in names]
    out = []
    for name in names:
        spdx = SPDX.get(name.lower())
        if spdx and " WITH " in spdx:
            out.append({"license": {"name": name}})
        elif spdx:
            out.append({"license": {"id": spdx}})
        else:
            out.append({"license": {"name": name}})
    # One entry per licence identifier.
    seen, unique = set(), []
    for entry in out:
        k = json.dumps(entry, sort_keys=True)
        if k not in seen:
            seen.add(k)
            unique.append(entry)
    return unique


def purl(name, version, arch, release):
    epoch = ""
    if ":" in version:
        epoch, version = version.split(":", 1)
    quoted = urllib.parse.quote(version, safe="")
    qualifiers = f"arch={arch}&distro=debian-{RELEASE_NUMBERS[release]}"
    if epoch:
        qualifiers += f"&epoch={epoch}"
    return f"pkg:deb/debian/{name}@{quoted}?{qualifiers}"


def component(root, status, key, release):
    p = status.packages[key]
    name, arch = key
    ref = purl(name, p["version"], arch, release)
    entry = {
        "type": "library" if name.startswith("lib") else "application",
        "bom-ref": ref,
        "name": name,
        "version": p["version"],
        "purl": ref,
    }
    lic = licences(root, name)
    if lic:
        entry["licenses"] = lic
    if p.get("source"):
        entry["properties"] = [{"name": "debian:source", "value": p["source"]}]
    return entry


def closure(status, roots, arch):
    """ROOTS and every package they depend on, in a stable order, with the
    direct dependencies of each, all resolved for ARCH, the architecture
    the whole set is for."""
    seen, order, edges = set(), [], {}
    todo = list(roots)
    while todo:
        key = todo.pop(0)
        if key in seen:
            continue
        seen.add(key)
        order.append(key)
        p = status.packages[key]
        rel = split_relations(p.get("pre-depends", "")) + split_relations(p.get("depends", ""))
        deps = [d for d in resolve(status, rel, arch) if d != key]
        edges[key] = deps
        todo.extend(deps)
    return order, edges


def document(root, status, release, main, main_deps, keys, edges, tool):
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    stamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    refs = {}
    components = []
    for key in sorted(keys):
        c = component(root, status, key, release)
        refs[key] = c["bom-ref"]
        components.append(c)
    dependencies = [{"ref": main["bom-ref"], "dependsOn": sorted(refs[k] for k in main_deps)}]
    for key in sorted(keys):
        dependencies.append({"ref": refs[key], "dependsOn": sorted(refs[k] for k in edges.get(key, []))})
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "version": 1,
        "metadata": {
            "timestamp": stamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": tool}]},
            "component": main,
            "properties": [{"name": "debian:release", "value": release}],
        },
        "components": components,
        "dependencies": dependencies,
    }
    body = json.dumps(bom, sort_keys=True)
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, body))
    return bom


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def deb_fields(deb):
    out = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True, text=True).stdout
    return parse_paragraphs(out)[0]


def write(bom, out):
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, sort_keys=False)
        f.write("\n")
    os.replace(out + ".tmp", out)


def package_sbom(root, deb, release, out):
    status = Status(root)
    fields = deb_fields(deb)
    arch = fields["architecture"]
    rel = split_relations(fields.get("pre-depends", "")) + split_relations(fields.get("depends", ""))
    direct = resolve(status, rel, arch)
    keys, edges = closure(status, direct, arch)
    ref = purl(fields["package"], fields["version"], arch, release)
    main = {
        "type": "application",
        "bom-ref": ref,
        "name": fields["package"],
        "version": fields["version"],
        "description": fields.get("description", "").split("\n", 1)[0],
        "purl": ref,
        "licenses": [{"license": {"id": "MIT"}}],
        "hashes": [{"alg": "SHA-256", "content": sha256(deb)}],
        "externalReferences": [{"type": "website", "url": fields["homepage"]}],
    }
    write(document(root, status, release, main, direct, keys, edges, "make packages"), out)


def image_sbom(root, names_file, release, arch, name, version, out):
    status = Status(root)
    with open(names_file, encoding="utf-8") as f:
        names = [line.strip() for line in f if line.strip()]
    keys = []
    for n in names:
        key = status.find(n, arch)
        if not key:
            fail(f"{n} is not installed in {root}")
        keys.append(key)
    inside = set(keys)
    edges = {}
    for key in keys:
        p = status.packages[key]
        rel = split_relations(p.get("pre-depends", "")) + split_relations(p.get("depends", ""))
        # Only what the image holds: a dependency whose files were left out
        # (perl-base for debconf, say) is not inside it.
        dep_arch = arch if key[1] == "all" else key[1]
        edges[key] = [d for d in resolve(status, rel, dep_arch) if d in inside and d != key]
    ref = f"pkg:oci/{name}@{urllib.parse.quote(version, safe='')}?arch={arch}"
    main = {
        "type": "container",
        "bom-ref": ref,
        "name": name,
        "version": version,
        "purl": ref,
        "licenses": [{"license": {"id": "MIT"}}],
    }
    digest = os.environ.get("QSR_IMAGE_DIGEST", "")
    if digest.startswith("sha256:"):
        main["hashes"] = [{"alg": "SHA-256", "content": digest[len("sha256:"):]}]
        main["properties"] = [{"name": "oci:manifest-digest", "value": digest}]
    program = status.find(name, arch)
    direct = [program] if program else keys
    write(document(root, status, release, main, direct, keys, edges, "make image"), out)


def main():
    args = sys.argv[1:]
    if len(args) == 5 and args[0] == "package":
        package_sbom(*args[1:])
    elif len(args) == 8 and args[0] == "image":
        image_sbom(*args[1:])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
