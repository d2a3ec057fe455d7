#!/usr/bin/python3
"""The packages as a user gets them, read back with the system's own tools and run.

    package_test.py exe PROGRAM.EXE --program pelkar|pelkar-export --version V --manifest yes|no
        [--config C] [--source DIR]
    package_test.py deb PACKAGE.deb COMMON --maintainer "NAME <ADDRESS>" --contact "NAME <ADDRESS>"
        [--python-module _core.cpython-...so]
    package_test.py lintian PACKAGE.deb COMMON
    package_test.py tarball PACKAGE.tar.gz COMMON [--deb PACKAGE.deb]
    package_test.py zip PACKAGE.zip COMMON [--wine-run tools/wine-run] --scratch DIR
                    [--notices NOTICE.txt,...] [--windows-export yes --pelkar-export PROGRAM]
    package_test.py sums PACKAGES_DIR --version V --packages NAME,NAME...
    package_test.py epoch SOURCE_DIR --version V --cmake CMAKE

COMMON: --sample M51.ST4 --pelkar BUILT_PELKAR --version V --programs pelkar,pelkar-export
--source SOURCE_DIR --cmake CMAKE [--maintainer "NAME <ADDRESS>"]. The programs of a package
convert the sample as the build's own pelkar does, byte for byte, report included, and every
file and archive member is dated SOURCE_DATE_EPOCH as packaging/source-date-epoch.cmake finds
it. The exe check reads pelkar.exe's resources (version information, manifest), imports and
timestamp with a reader of its own, and the imports once more with objdump where there is
one; a Release (or MinSizeRel) program must be stripped and small. The sums check reads
SHA256SUMS beside the packages; the epoch check finds the packages' date in each of the
places it may come from.
"""
import argparse
import calendar
import email.utils
import gzip
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)
    return condition


def run(command, cwd=None, timeout=300):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def run_wine(wine_run, command, cwd):
    """A run under Wine, made once more where Wine failed to start it: on a busy machine its
    client may lose a wineserver that is shutting down, or end with nothing printed. Every
    program run here prints something."""
    result = run([wine_run] + command, cwd=cwd)
    error = result.stderr.decode("utf-8", "replace")
    if not result.stdout and (not error or "wine client error" in error):
        print("Wine ended %s with exit code %d and nothing printed (%s); run again"
              % (command, result.returncode, error.strip()))
        result = run([wine_run] + command, cwd=cwd)
    return result


# --- pelkar.exe: a reader of the parts of the PE format that the checks need -----------------

RT_VERSION, RT_MANIFEST = 16, 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
# DLLs that every 64-bit Windows has: the program may import these and nothing else.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "user32.dll",
               "shell32.dll", "ucrtbase.dll", "bcrypt.dll", "ws2_32.dll"}


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, count, self.timestamp, self.symbol_table, self.symbols, optional_size,
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            raise ValueError("not a 64-bit image (optional header magic %#x)" % magic)
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * k)
                            for k in range(directories)]
        self.sections = []
        at = optional + optional_size
        for k in range(count):
            name, virtual_size, address, raw_size, raw = struct.unpack_from(
                "<8sIIII", data, at + 40 * k)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), address,
                                  max(virtual_size, raw_size), raw))

    def offset(self, rva):
        for _, address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("address %#x in no section" % rva)

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def imports(self):
        dlls = []
        rva, _ = self.directories[1]
        at = self.offset(rva) if rva else None
        while at is not None:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if descriptor == (0, 0, 0, 0, 0):
                break
            dlls.append(self.c_string(descriptor[3]))
            at += 20
        if len(self.directories) > 13 and self.directories[13][0]:  # delay-loaded DLLs
            at = self.offset(self.directories[13][0])
            while struct.unpack_from("<I", self.data, at + 4)[0]:
                dlls.append(self.c_string(struct.unpack_from("<I", self.data, at + 4)[0]))
                at += 32
        return dlls

    def resources(self):
        """{(type, name, language): bytes}; a name given as text is a str, else a number."""
        rva, _ = self.directories[2]
        found = {}
        if not rva:
            return found
        base = self.offset(rva)

        def key(name):
            if not name & 0x80000000:
                return name
            at = base + (name & 0x7FFFFFFF)
            length = struct.unpack_from("<H", self.data, at)[0]
            return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")

        def walk(at, path):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for k in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * k)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (key(name),))
                else:
                    address, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(address)
                    found[path + (key(name),)] = self.data[start:start + size]

        walk(0, ())
        return found


def align4(at):
    return (at + 3) & ~3


def version_node(blob, at):
    """One node of VS_VERSIONINFO: (key, value, children), and where the next one starts."""
    length, value_length, text = struct.unpack_from("<HHH", blob, at)
    end = at + length
    stop = at + 6
    while blob[stop:stop + 2] != b"\0\0":
        stop += 2
    key = blob[at + 6:stop].decode("utf-16-le")
    at = align4(stop + 2)
    size = 2 * value_length if text else value_length
    value = blob[at:min(at + size, end)]
    if text:
        value = value.decode("utf-16-le").rstrip("\0")
    at = align4(at + size)
    children = []
    while at < end:
        child, at = version_node(blob, at)
        children.append(child)
    return (key, value, children), align4(end)


def version_numbers(version):
    numbers = [int(n) for n in version.split(".")]
    return tuple(numbers + [0] * (4 - len(numbers)))


def check_version_resource(blob, version, license_copyright, program="pelkar"):
    (key, fixed, children), _ = version_node(blob, 0)
    check(key == "VS_VERSION_INFO", "the version resource is a VS_VERSION_INFO, not %r" % key)
    fields = struct.unpack_from("<13I", fixed)
    check(fields[0] == 0xFEEF04BD, "VS_FIXEDFILEINFO signature")
    wanted = version_numbers(version)
    for label, high, low in (("file", fields[2], fields[3]), ("product", fields[4], fields[5])):
        got = (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
        check(got == wanted, "the fixed %s version is %s, not %s" % (label, wanted, got))
    check(fields[8] == 0x40004, "FILEOS is VOS_NT_WINDOWS32, not %#x" % fields[8])
    check(fields[9] == 1, "FILETYPE is VFT_APP, not %d" % fields[9])

    blocks = {child[0]: child for child in children}
    check("StringFileInfo" in blocks and "VarFileInfo" in blocks,
          "StringFileInfo and VarFileInfo blocks, not %s" % sorted(blocks))
    if "StringFileInfo" not in blocks or "VarFileInfo" not in blocks:
        return
    tables = blocks["StringFileInfo"][2]
    check(len(tables) == 1, "one string table, not %d" % len(tables))
    table_key, _, strings = tables[0]
    values = {name: value for name, value, _ in strings}
    print("version information (%s): %s" % (table_key, values))
    translation = blocks["VarFileInfo"][2][0]
    language, codepage = struct.unpack_from("<HH", translation[1])
    check(table_key.lower() == "%04x%04x" % (language, codepage),
          "the string table %s is the translation named, %04x%04x" % (table_key, language,
                                                                        codepage))
    check(codepage == 1200, "the strings are UTF-16 (code page 1200), not %d" % codepage)
    expected = {"ProductName": "Pelkar", "FileVersion": version, "ProductVersion": version,
                "OriginalFilename": program + ".exe", "InternalName": program}
    for name, value in expected.items():
        check(values.get(name) == value, "%s is %r, not %r" % (name, value, values.get(name)))
    check("ST-4" in values.get("FileDescription", ""), "FileDescription says what it does")
    check("Pelkar developers" in values.get("CompanyName", ""), "CompanyName")
    if license_copyright:
        check(license_copyright in values.get("LegalCopyright", ""),
              "LegalCopyright holds LICENSE's notice %r" % license_copyright)


MANIFEST_NAMESPACES = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compatibility": "urn:schemas-microsoft-com:compatibility.v1",
    "settings2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}
SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
}


def check_manifest(blob, version):
    try:
        root = ElementTree.fromstring(blob)
    except ElementTree.ParseError as error:
        check(False, "the manifest is XML: %s" % error)
        return
    n = MANIFEST_NAMESPACES
    check(root.tag == "{%s}assembly" % n["asm1"], "the manifest is an assembly, not %s" % root.tag)
    identity = root.find("asm1:assemblyIdentity", n)
    check(identity is not None
          and identity.get("version") == ".".join(map(str, version_numbers(version))),
          "the manifest's assembly version is the project's")
    ids = {e.get("Id").lower() for e in
           root.findall("compatibility:compatibility/compatibility:application/"
                        "compatibility:supportedOS", n)}
    for guid, system in SUPPORTED_OS.items():
        check(guid in ids, "the manifest names %s as supported" % system)
    pages = root.findall("asm3:application/asm3:windowsSettings/settings2019:activeCodePage", n)
    check([p.text for p in pages] == ["UTF-8"], "the manifest asks for the UTF-8 code page")
    level = root.find("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/"
                      "asm3:requestedExecutionLevel", n)
    check(level is not None and level.get("level") == "asInvoker",
          "the manifest runs the program as its user (asInvoker)")


# The most a release program may weigh: pelkar keeps to the C++ library; pelkar-export carries
# CFITSIO, libpng and zlib.
SIZE_LIMITS = {"pelkar": 100 * 1024, "pelkar-export": 4 * 1024 * 1024}


def check_exe(path, version, manifest, release, license_copyright, timestamp, program="pelkar"):
    """timestamp: the PE header's time wanted, 0 for a build linked without one."""
    data = open(path, "rb").read()
    print("%s: %d bytes" % (path, len(data)))
    try:
        exe = PortableExecutable(data)
    except ValueError as error:
        check(False, "%s is a 64-bit Windows program: %s" % (path, error))
        return
    check(exe.machine == 0x8664, "the program is for x86-64")
    check(exe.timestamp == timestamp, "the PE header's time is %d, not %d" % (timestamp,
                                                                            exe.timestamp))

    dlls = exe.imports()
    print("imports: " + ", ".join(dlls))
    check(dlls, "the import table names the DLLs")
    for dll in dlls:
        check(dll.lower() in SYSTEM_DLLS or dll.lower().startswith("api-ms-win-"),
              "%s is a system DLL" % dll)
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    if objdump:
        listed = re.findall(r"DLL Name: (\S+)", run([objdump, "-p", path]).stdout.decode())
        check(sorted(listed) == sorted(dlls), "objdump reads the same imports: %s" % listed)

    resources = exe.resources()
    print("resources (type, name, language): %s" % sorted(resources, key=str))
    versions = [blob for (kind, _, _), blob in resources.items() if kind == RT_VERSION]
    if check(len(versions) == 1, "one version resource, not %d" % len(versions)):
        check_version_resource(versions[0], version, license_copyright, program)
    manifests = {name: blob for (kind, name, _), blob in resources.items() if kind == RT_MANIFEST}
    if manifest:
        if check(list(manifests) == [CREATEPROCESS_MANIFEST_RESOURCE_ID],
                 "one manifest, as resource 1, not %s" % list(manifests)):
            check_manifest(manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID], version)
    else:
        check(not manifests, "a build without the manifest carries none")

    if release:
        limit = SIZE_LIMITS[program]
        check(len(data) <= limit, "the release program is at most %d KB, not %d bytes"
              % (limit // 1024, len(data)))
        check(exe.symbol_table == 0 and exe.symbols == 0, "the release program has no symbols")
        debugging = [name for name, _, _, _ in exe.sections
                     if name.startswith(".debug") or name.startswith("/")]
        check(not debugging, "the release program has no debugging sections: %s" % debugging)


# --- what every package is checked for ------------------------------------------------------

def license_copyright(source):
    for line in open(os.path.join(source, "LICENSE"), encoding="ascii"):
        if line.startswith("Copyright "):
            return line.strip()
    return None


def convert(pelkar, sample, folder, wine_run=None):
    """Converts a copy of the sample in folder: (exit code, report bytes, ST-6 bytes or None)."""
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(sample, os.path.join(folder, "M51.ST4"))
    if wine_run:
        result = run_wine(wine_run, [pelkar, "M51.ST4"], folder)
    else:
        result = run([pelkar, "M51.ST4"], cwd=folder)
    output = os.path.join(folder, "M51.ST6")
    image = open(output, "rb").read() if os.path.exists(output) else None
    return result.returncode, result.stdout, image


def check_conversion(what, pelkar, options, scratch, wine_run=None):
    reference = convert(options.pelkar, options.sample, os.path.join(scratch, "reference"))
    got = convert(pelkar, options.sample, os.path.join(scratch, what.replace(" ", "-")),
                  wine_run)
    check(reference[0] == 0 and reference[2] is not None, "the build's pelkar converts the sample")
    check(got[0] == 0, "%s exits 0 on the sample, not %s" % (what, got[0]))
    check(got[1] == reference[1], "%s reports %r, as the build's pelkar does (%r)"
          % (what, got[1], reference[1]))
    check(got[2] is not None and got[2] == reference[2],
          "%s writes the same M51.ST6 as the build's pelkar" % what)
    return os.path.join(scratch, what.replace(" ", "-"))


def check_export(pelkar_export, folder, version):
    result = run([pelkar_export, "M51.ST6"], cwd=folder)
    check(result.returncode == 0, "pelkar-export exits 0: %s" % result.stderr.decode())
    fits = os.path.join(folder, "M51.fits")
    png = os.path.join(folder, "M51.png")
    if check(os.path.exists(fits), "pelkar-export writes M51.fits"):
        data = open(fits, "rb").read()
        check(data.startswith(b"SIMPLE  =") and len(data) % 2880 == 0, "M51.fits is FITS")
    if check(os.path.exists(png), "pelkar-export writes M51.png"):
        check(open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n", "M51.png is PNG")
    shown = run([pelkar_export, "--version"]).stdout.decode().splitlines()
    check(shown[:1] == ["pelkar-export (Pelkar) " + version],
          "pelkar-export --version says %r" % shown[:1])


def gzip_member(path, original, what):
    """A gzip file as Debian wants one (-9n: no name, no time) holding the bytes original."""
    data = open(path, "rb").read()
    check(data[:3] == b"\x1f\x8b\x08", "%s is gzip" % path)
    check(data[3] == 0 and data[4:8] == b"\0\0\0\0", "%s stores no name and no time" % path)
    check(data[8] == 2, "%s is compressed at level 9" % path)
    check(gzip.decompress(data) == original, "%s holds %s" % (path, what))


def packaged_changelog(options):
    """The source's changelog with its newest entry signed by the package's maintainer."""
    text = open(os.path.join(options.source, "packaging/debian/changelog"), "rb").read()
    return re.sub(rb"^ -- .*?>  ", b" -- " + options.maintainer.encode() + b"  ", text,
                  count=1, flags=re.M)


def signer(changelog):
    """Who signed the newest entry, and when (seconds since 1970)."""
    match = re.search(r"^ -- (.*?>)  (.*)$", changelog, re.M)
    if not match:
        return None, None
    return match.group(1), int(email.utils.parsedate_to_datetime(match.group(2)).timestamp())


def source_date_epoch(options, source=None, environment=None):
    """The packages' date and where it came from, as packaging/source-date-epoch.cmake says."""
    source = source or options.source
    result = subprocess.run([options.cmake, "-DPELKAR_SOURCE=" + source, "-P",
                             os.path.join(options.source, "packaging/source-date-epoch.cmake")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=environment)
    if result.returncode != 0:
        return None, result.stderr.decode()
    seconds, _, origin = result.stdout.decode().strip().partition(" ")
    return int(seconds), origin


def check_dates(what, times, epoch):
    """Every time of an archive (name -> seconds) is the packages' date."""
    wrong = {name: time for name, time in times.items() if time != epoch}
    check(times and not wrong, "every member of %s is dated %d: %s" % (what, epoch,
                                                                      sorted(wrong.items())[:5]))


def tar_times(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {member.name: member.mtime for member in archive.getmembers()}


def ar_members(data):
    """The members of an ar archive (a .deb): name -> (seconds, bytes)."""
    members = {}
    if not check(data.startswith(b"!<arch>\n"), "the .deb is an ar archive"):
        return members
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode())
        members[name] = (int(header[16:28].decode()), data[at + 60:at + 60 + size])
        at += 60 + size + (size & 1)
    return members


def zip_times(archive):
    """name -> (the DOS time as UTC seconds, the extended timestamp's modification time)."""
    times = {}
    for info in archive.infolist():
        dos = int(calendar_seconds(info.date_time))
        extended = None
        extra = info.extra
        while len(extra) >= 4:
            kind, size = struct.unpack_from("<HH", extra)
            if kind == 0x5455 and size >= 5 and extra[4] & 1:
                extended = struct.unpack_from("<I", extra, 5)[0]
            extra = extra[4 + size:]
        times[info.filename] = (dos, extended)
    return times


def calendar_seconds(date_time):
    return calendar.timegm(tuple(date_time) + (0, 0, 0))


PYTHON_FOLDER = "lib/python3/dist-packages/pelkar/"


def installed_files(options, python=False):
    """Path below the prefix -> (mode, source to compare with or None); with python, the
    Python module's files too (where the build made it: --python-module names its extension)."""
    source = options.source
    files = {"share/doc/pelkar/copyright": (0o644, None),
             "share/doc/pelkar/changelog.gz": (0o644, None)}
    for program in options.programs.split(","):
        files["bin/" + program] = (0o755, None)
        files["share/man/man1/%s.1.gz" % program] = (0o644, os.path.join(source, "man",
                                                                          program + ".1"))
    if python and options.python_module:
        for name in ("__init__.py", "__init__.pyi", "_registry.py", "py.typed"):
            files[PYTHON_FOLDER + name] = (0o644, None)
        files[PYTHON_FOLDER + options.python_module] = (0o644, None)
    return files


def check_tree(root, options, what, python=False):
    """The installed files below root: the set, modes, stripping, compression, the licence."""
    wanted = installed_files(options, python)
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    check(found == set(wanted), "%s holds exactly %s, not %s" % (what, sorted(wanted),
                                                                 sorted(found)))
    for path, (mode, original) in wanted.items():
        full = os.path.join(root, path)
        if not os.path.exists(full):
            continue
        check(os.stat(full).st_mode & 0o7777 == mode,
              "%s %s has mode %o" % (what, path, mode))
        if original:
            gzip_member(full, open(original, "rb").read(), original)
        if path.startswith("bin/") or path.endswith(".so"):
            sections = run(["readelf", "-S", "-W", full]).stdout.decode()
            check(".symtab" not in sections and ".debug_" not in sections,
                  "%s %s is stripped" % (what, path))
    changelog = os.path.join(root, "share/doc/pelkar/changelog.gz")
    if os.path.exists(changelog):
        gzip_member(changelog, packaged_changelog(options),
                    "packaging/debian/changelog signed by %s" % options.maintainer)
        text = gzip.decompress(open(changelog, "rb").read()).decode()
        top = text.splitlines()[0]
        check(top.startswith("pelkar (%s) " % options.version),
              "the changelog's last entry is of version %s: %r" % (options.version, top))
        newest = text.split("\n -- ")[0]
        check(tells_what_export_takes(newest),
              "the changelog's last entry tells what pelkar-export takes and makes: %r" % newest)
    copyright_file = os.path.join(root, "share/doc/pelkar/copyright")
    if os.path.exists(copyright_file):
        check_copyright(open(copyright_file, encoding="utf-8").read(), options.source,
                        options.contact)


def check_copyright(text, source, contact):
    check(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                          "copyright-format/1.0/\n"), "the copyright file is in Debian's format")
    check("\nUpstream-Contact: %s\n" % contact in text,
          "the copyright file names the project, %r, as upstream" % contact)
    license_text = open(os.path.join(source, "LICENSE"), encoding="ascii").read()
    holders = license_copyright(source)[len("Copyright (c) "):]
    check("\nCopyright: %s\n" % holders in text, "the copyright file names %r" % holders)
    match = re.search(r"\nLicense: Expat\n((?: .*\n)+)", text)
    if check(match, "the copyright file gives the Expat (MIT) licence"):
        terms = "\n".join("" if line == " ." else line[1:]
                          for line in match.group(1).splitlines())
        check(terms.strip() in license_text and len(terms) > 900,
              "the copyright file holds LICENSE's terms word for word")


def tells_what_export_takes(text):
    """pelkar-export's inputs and outputs, all named where the text speaks of it."""
    words = " ".join(text.split())
    at = words.find("pelkar-export")
    told = words[at:]
    return at >= 0 and all(word in told for word in
                           ("ST-4", "ST-6", "archives", "FITS", "PNG", "index"))


# --- the three packages ---------------------------------------------------------------------

def debian_field(package, name):
    return run(["dpkg-deb", "--field", package, name]).stdout.decode().rstrip("\n")


def check_depends(package, root, programs):
    """Every library that a program needs directly is a dependency, with a version."""
    depends = debian_field(package, "Depends")
    print("Depends: " + depends)
    names = {}
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            match = re.match(r"\s*([a-z0-9.+-]+)(?::\S+)?\s*(\(.*\))?", alternative)
            if match:
                names[match.group(1)] = match.group(2)
    for program in programs:
        binary = os.path.join(root, "usr/bin", program)
        dynamic = run(["readelf", "-d", "-W", binary]).stdout.decode()
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
        located = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout.decode(),
                                  re.M))
        for library in needed:
            path = located.get(library)
            if not check(path, "ldd finds %s, needed by %s" % (library, program)):
                continue
            owner = None
            for candidate in (path, os.path.realpath(path), re.sub(r"^/usr/", "/", path),
                              "/usr" + path):
                query = run(["dpkg-query", "--search", candidate])
                if query.returncode == 0:
                    owner = query.stdout.decode().split(":")[0]
                    break
            if check(owner, "dpkg knows the package of %s" % path):
                check(owner in names and names[owner],
                      "%s (for %s of %s) is a dependency with a version" % (owner, library,
                                                                          program))


def test_deb(options):
    package = options.package
    if not check(os.path.exists(package), "the Debian package %s exists (run cpack)" % package):
        return
    print("%s: %d bytes" % (package, os.path.getsize(package)))
    fields = {name: debian_field(package, name) for name in
              ("Package", "Version", "Architecture", "Maintainer", "Section", "Priority",
               "Installed-Size", "Description")}
    check(fields["Package"] == "pelkar", "Package: pelkar")
    check(fields["Version"] == options.version, "Version: %s" % options.version)
    architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    check(fields["Architecture"] == architecture, "Architecture: %s" % architecture)
    check(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>", fields["Maintainer"]),
          "Maintainer is a name and an address: %r" % fields["Maintainer"])
    check(fields["Maintainer"] == options.maintainer,
          "Maintainer is %r, as configured, not %r" % (options.maintainer, fields["Maintainer"]))
    check(fields["Section"] and fields["Priority"] and fields["Installed-Size"],
          "Section, Priority and Installed-Size are given")
    synopsis, _, extended = fields["Description"].partition("\n")
    print("Description: " + fields["Description"])
    check(synopsis and not synopsis.lower().startswith("pelkar"),
          "the synopsis says what it is, not the package's name: %r" % synopsis)
    check(len(extended.split()) > 20, "the description has an extended part")
    for program in options.programs.split(","):
        if program != "pelkar":
            check(program in extended, "the description tells of %s" % program)
    check(all(word in " ".join(extended.split()) for word in ("ST-4 image file", "ST-6 image")),
          "the description tells what pelkar takes and writes")
    if "pelkar-export" in options.programs.split(","):
        check(tells_what_export_takes(extended),
              "the description tells what pelkar-export takes and makes")

    members = ar_members(open(package, "rb").read())
    epoch = source_date_epoch(options)[0]
    check_dates("the .deb", {name: time for name, (time, _) in members.items()}, epoch)
    for name, (_, content) in members.items():
        if name.startswith(("control.tar", "data.tar")):
            check_dates("the .deb's " + name, tar_times(content), epoch)

    listing = run(["dpkg-deb", "--contents", package]).stdout.decode().splitlines()
    for line in listing:
        check(" root/root " in line, "every entry belongs to root: %s" % line)
        if line.startswith("d"):
            check(line.startswith("drwxr-xr-x"), "folders are 0755: %s" % line)

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        unpacked = run(["dpkg", "-x", package, root])
        if not check(unpacked.returncode == 0, "dpkg -x: %s" % unpacked.stderr.decode()):
            return
        check_tree(os.path.join(root, "usr"), options, "the Debian package's /usr", python=True)
        check_depends(package, root, options.programs.split(","))
        if options.python_module:
            check_python_module(package, os.path.join(root, "usr", PYTHON_FOLDER), options,
                                scratch)
        folder = check_conversion("the packaged pelkar", os.path.join(root, "usr/bin/pelkar"),
                                  options, scratch)
        page = gzip.decompress(open(os.path.join(root, "usr/share/man/man1/pelkar.1.gz"),
                                    "rb").read()).decode()
        check_examples(page, os.path.join(root, "usr/bin"), options.sample,
                       os.path.join(scratch, "examples"))
        if "pelkar-export" in options.programs.split(","):
            check_export(os.path.join(root, "usr/bin/pelkar-export"), folder, options.version)


def check_python_module(package, folder, options, scratch):
    """The packaged module: its dependencies declared, and the system's python3 imports it from
    the unpacked package and converts the sample as the build's pelkar does."""
    depends = [clause.strip().split(" ")[0] for clause in debian_field(package, "Depends")
               .split(",")]
    for needed in ("python3", "python3-numpy", "python3-astropy"):
        check(needed in depends, "the package depends on %s: %s" % (needed, depends))
    reference = convert(options.pelkar, options.sample, os.path.join(scratch, "module-reference"))
    script = ("import pelkar, sys\n"
              "assert pelkar.__file__.startswith(sys.argv[1]), pelkar.__file__\n"
              "data = open(sys.argv[2], 'rb').read()\n"
              "sys.stdout.buffer.write(pelkar.convert(data, 'M51.ST4'))\n"
              "frame = pelkar.read(sys.argv[2])\n"
              "assert frame.data.shape == (165, 192) and frame.header['INSTRUME'] == 'ST-4'\n")
    result = subprocess.run(["/usr/bin/python3", "-c", script, folder, options.sample],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, cwd=scratch, timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.path.dirname(folder.rstrip("/")),
                                     PYTHONDONTWRITEBYTECODE="1"))
    check(result.returncode == 0, "the packaged module imports and reads the sample: %s"
          % result.stderr.decode())
    check(result.stdout == reference[2],
          "the packaged module converts the sample as the build's pelkar does")


def roff_text(line):
    """A line of a man page's source as it reads."""
    for escape, text in (("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\&", ""),
                         ("\\e", "\\"), ("\\\\", "\\")):
        line = line.replace(escape, text)
    return line


def man_examples(page):
    """The EXAMPLES section's commands and the lines each prints: [(command, [line...])]."""
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH |\Z)", page, re.M | re.S)
    block = re.search(r"^\.nf\n(.*?)^\.fi$", section.group(1) if section else "", re.M | re.S)
    examples = []
    for line in (block.group(1).splitlines() if block else []):
        line = roff_text(line)
        if line.startswith("$ "):
            examples.append((line[2:], []))
        elif examples:
            examples[-1][1].append(line)
    return examples


def check_examples(page, bin_folder, sample, scratch):
    """The man page's examples, run in a folder that holds their images, print what the page
    shows, and show the rules that users trip over: a slash, a quote, a blank."""
    examples = man_examples(page)
    commands = [command for command, _ in examples]
    print("the man page's examples: %s" % commands)
    for needed, rule in ((r"^pelkar '[^' ]*\\[^']*'$", "the backslash form, quoted"),
                         (r"^pelkar [^'\\ ]*/\S*$", "a slash that does not end the folder"),
                         (r'^pelkar "[^"]* [^"]*"$', "quotes around a blank"),
                         (r'^cd "[^"]* [^"]*" && pelkar ', "changing into a folder with a blank")):
        check(any(re.search(needed, command) for command in commands),
              "the man page's examples show %s" % rule)
    for folder in ("CCD", "archive/1993", "My Images", "."):
        os.makedirs(os.path.join(scratch, folder), exist_ok=True)
        shutil.copyfile(sample, os.path.join(scratch, folder, "M51.ST4"))
    shutil.copyfile(sample, os.path.join(scratch, "M51 new.ST4"))
    environment = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"])
    for command, shown in examples:
        result = subprocess.run(["bash", "-c", command], cwd=scratch, env=environment,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        printed = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        check(printed.split("\n")[:-1] == shown,
              "the man page's example %r prints %r, not %r" % (command, shown, printed))


# Warnings lintian may give and why each is kept; any other warning, and every error, fails.
KEPT_LINTIAN_WARNINGS = {}


def test_lintian(options):
    if not check(os.path.exists(options.package), "the Debian package exists (run cpack)"):
        return
    # As root lintian warns on standard error that it runs as root: that is not about the package.
    result = run(["lintian", "--no-tag-display-limit", options.package], timeout=540)
    report = result.stdout.decode().splitlines()
    print("lintian: %d lines%s" % (len(report), "".join("\n  " + line for line in report)))
    for line in report:
        match = re.match(r"([EWIPXON]): \S+: (\S+)", line)
        if not match:
            continue
        kind, tag = match.groups()
        check(kind != "E", "lintian error: " + line)
        if kind == "W":
            check(tag in KEPT_LINTIAN_WARNINGS, "lintian warning not accepted: " + line)
    check(result.returncode == 0, "lintian exits 0, not %d: %s"
          % (result.returncode, result.stderr.decode()))


def test_tarball(options):
    if not check(os.path.exists(options.package), "the tarball %s exists (run cpack)"
                 % options.package):
        return
    print("%s: %d bytes" % (options.package, os.path.getsize(options.package)))
    top = os.path.basename(options.package)[:-len(".tar.gz")]
    data = open(options.package, "rb").read()
    check(data[4:8] == b"\0\0\0\0", "the tarball's gzip header stores no time")
    check_dates("the tarball", tar_times(data), source_date_epoch(options)[0])
    with tempfile.TemporaryDirectory() as scratch, tarfile.open(options.package) as archive:
        for member in archive.getmembers():
            check(member.name == top or member.name.startswith(top + "/"),
                  "every entry is inside %s/: %s" % (top, member.name))
            check(member.isfile() or member.isdir(), "%s is a plain file or folder" % member.name)
        if hasattr(tarfile, "data_filter"):
            archive.extractall(scratch, filter="data")
        else:
            archive.extractall(scratch)
        tree = os.path.join(scratch, top)
        check_tree(tree, options, "the tarball")
        if options.deb and os.path.exists(options.deb):
            root = os.path.join(scratch, "deb")
            run(["dpkg", "-x", options.deb, root])
            for path in installed_files(options):
                mine, theirs = os.path.join(tree, path), os.path.join(root, "usr", path)
                check(os.path.exists(mine) and os.path.exists(theirs)
                      and open(mine, "rb").read() == open(theirs, "rb").read(),
                      "the tarball's %s is the Debian package's" % path)
        folder = check_conversion("the tarball's pelkar", os.path.join(tree, "bin/pelkar"),
                                  options, scratch)
        if "pelkar-export" in options.programs.split(","):
            check_export(os.path.join(tree, "bin/pelkar-export"), folder, options.version)


def check_crlf_text(name, data):
    check(all(32 <= b < 127 or b in (13, 10) for b in data), "%s is plain ASCII text" % name)
    check(data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n")
          and data.count(b"\r") == data.count(b"\r\n"), "%s has CR LF line ends only" % name)


# The rules of the name that a Windows user trips over, as USAGE.txt (the man page), README.txt
# and the man page itself tell them.
NAME_RULES = (
    (r"quote is an ordinary character", "a quote is an ordinary character"),
    (r"slash does not end the (directory|folder) part", "a slash does not end the folder part"),
    (r"cuts count bytes", "the cuts count bytes"),
)


def check_name_rules(what, text):
    words = " ".join(text.split())
    for pattern, rule in NAME_RULES:
        check(re.search(pattern, words, re.I), "%s tells that %s" % (what, rule))


# The README's way onto PATH: the folder that the zip is unzipped into, in PowerShell's and in
# the Command Prompt's words.
POWERSHELL_FOLDER = "$env:LOCALAPPDATA\\Pelkar"
CMD_FOLDER = "%LOCALAPPDATA%\\Pelkar"

# README.txt's commands for a Command Prompt, run one after the other in a folder of images
# (M51.ST4, My Images\M51.ST4, archive\1993\M51.ST4): what each says and writes.
README_COMMANDS = (
    ('pelkar "My Images\\M51.ST4"', 'Error: File ""My" not found.', None),
    ('cd "My Images"', None, None),
    ("pelkar M51.ST4", "Image saved as M51.ST6", "My Images/M51.ST6"),
    ("cd ..", None, None),
    ("pelkar archive/1993/M51.ST4", 'Error: File "archive/1993/M51.ST4" not found.', None),
    ("pelkar archive\\1993\\M51.ST4", "Image saved as archive\\1993\\M51.ST6",
     "archive/1993/M51.ST6"),
)


def check_install_texts(readme, zip_name, source):
    """README.txt and README.md unzip into one folder and put that folder on PATH; README.txt
    gives the commands that the Wine run makes. Returns README.txt's line that sets PATH."""
    readme_md = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    for what, text in (("README.txt", readme), ("README.md", readme_md)):
        expand = re.findall(r'Expand-Archive (\S+) "([^"]+)"', text)
        check(expand and all(name == zip_name and folder == POWERSHELL_FOLDER
                             for name, folder in expand),
              "%s unzips %s into %s: %s" % (what, zip_name, POWERSHELL_FOLDER, expand))
        check(CMD_FOLDER in text, "%s names the folder %s" % (what, CMD_FOLDER))
    powershell = re.findall(r"SetEnvironmentVariable\(\"Path\".*", readme_md)
    check(powershell and all('";%s"' % POWERSHELL_FOLDER in line for line in powershell),
          "README.md's PowerShell line puts %s on PATH: %s" % (POWERSHELL_FOLDER, powershell))
    setting = re.findall(r"^\s*(set PATH=.*?)\s*$", readme, re.M)
    check(setting == ["set PATH=%PATH%;" + CMD_FOLDER],
          "README.txt's Command Prompt line puts %s on PATH: %s" % (CMD_FOLDER, setting))
    words = " ".join(readme.split())
    for command, report, _ in README_COMMANDS:
        if command != "cd ..":  # the way back is the test's own
            check(command in words, "README.txt shows %s" % command)
        if report and '"My' in report:
            check(report in words, "README.txt shows the report %s" % report)
    return setting[0] if setting else None


def check_path_run(options, package, setting, scratch):
    """Under Wine: the zip unzipped into %LOCALAPPDATA%\\Pelkar as the READMEs say, that folder
    put on PATH with README.txt's own line, then pelkar run by name as README.txt shows."""
    # (wine-run takes the Wine prefix of the build that the working folder is in.)
    unix = run_wine(options.wine_run, ["cmd", "/c", "winepath", "-u", "%LOCALAPPDATA%"], scratch)
    local = unix.stdout.decode("utf-8", "replace").strip()
    if not check(unix.returncode == 0 and os.path.isdir(local),
                 "Wine names the folder of %%LOCALAPPDATA%%: %r" % local):
        return
    installed = os.path.join(local, CMD_FOLDER.split("\\")[-1])
    shutil.rmtree(installed, ignore_errors=True)
    os.makedirs(installed)
    subprocess.run(["unzip", "-q", package, "-d", installed], check=True)
    check(os.path.isfile(os.path.join(installed, "pelkar.exe")),
          "unzipped into %s, the program is %s\\pelkar.exe" % (CMD_FOLDER, CMD_FOLDER))

    images = os.path.join(scratch, "images")
    for folder in (".", "My Images", "archive/1993"):
        os.makedirs(os.path.join(images, folder), exist_ok=True)
        shutil.copyfile(options.sample, os.path.join(images, folder, "M51.ST4"))
    reference = convert(options.pelkar, options.sample, os.path.join(scratch, "reference"))
    # Each command's output ends with a line of its own, which says the exit code.
    lines = ["@echo off", setting, "pelkar M51.ST4", "echo exit %ERRORLEVEL%"]
    for command, report, _ in README_COMMANDS:
        lines += [command] + (["echo exit %ERRORLEVEL%"] if report else [])
    with open(os.path.join(images, "readme.bat"), "w", newline="\r\n") as batch:
        batch.write("\n".join(lines) + "\n")
    result = run_wine(options.wine_run, ["cmd", "/c", "readme.bat"], images)
    printed = result.stdout.decode("utf-8", "replace")
    print("the README's commands under Wine:\n" + printed)
    outputs = re.split(r"exit (\d+)\r?\n", printed)
    runs = list(zip(outputs[0::2], outputs[1::2]))
    wanted = [("pelkar M51.ST4", reference[1].decode(), "M51.ST6")] + [
        (command, report, written) for command, report, written in README_COMMANDS if report]
    check(len(runs) == len(wanted), "every command of README.txt ran: %d of %d"
          % (len(runs), len(wanted)))
    for (command, report, written), (output, status) in zip(wanted, runs):
        if written == "M51.ST6":
            check(output == report and status == "0",
                  "pelkar, found through PATH, converts the sample as pelkar does: %r, exit %s"
                  % (output, status))
            image = os.path.join(images, "M51.ST6")
            check(os.path.exists(image) and open(image, "rb").read() == reference[2],
                  "pelkar, found through PATH, writes the ST-6 image that pelkar writes")
            continue
        check(report in output and status == ("0" if written else "1"),
              "%s reports %r, exit %s: %r, exit %s" % (command, report, "0" if written else "1",
                                                       output, status))
        if written:
            check(os.path.exists(os.path.join(images, written)), "%s writes %s"
                  % (command, written))


def test_zip(options):
    package = options.package
    if not check(os.path.exists(package), "the zip %s exists (run cpack)" % package):
        return
    print("%s: %d bytes" % (package, os.path.getsize(package)))
    tested = run(["unzip", "-tq", package])
    check(tested.returncode == 0, "unzip -t finds no fault: %s" % tested.stdout.decode())
    # The licence notices of the libraries for pelkar-export, where the build had them, as
    # LICENSE-NAME.txt for each notice NAME.txt.
    notices = {"LICENSE-%s.txt" % os.path.splitext(os.path.basename(path))[0]: path
               for path in options.notices.split(",") if path}
    programs = ("pelkar", "pelkar-export") if options.windows_export == "yes" else ("pelkar",)
    manuals = {"pelkar": "USAGE.txt", "pelkar-export": "USAGE-pelkar-export.txt"}
    names = (("README.txt", "LICENSE.txt") + tuple(p + ".exe" for p in programs)
             + tuple(manuals[p] for p in programs) + tuple(sorted(notices)))
    epoch = source_date_epoch(options)[0]
    with zipfile.ZipFile(package) as archive:
        entries = archive.namelist()
        check(sorted(entries) == sorted(names), "the zip holds %s and no folder, not %s"
              % (", ".join(names), sorted(entries)))
        read = {n: archive.read(n) for n in names if n in entries}
        times = zip_times(archive)
    # The zip's own times are DOS times, to two seconds.
    check_dates("the zip (DOS times)", {name: dos for name, (dos, _) in times.items()},
                epoch - epoch % 2)
    check_dates("the zip (extended times)",
                {name: extended for name, (_, extended) in times.items()}, epoch)
    for name in ("README.txt", "LICENSE.txt") + tuple(manuals[p] for p in programs):
        if name in read:
            check_crlf_text(name, read[name])
    license_text = open(os.path.join(options.source, "LICENSE"), "rb").read()
    check(read.get("LICENSE.txt") == license_text.replace(b"\n", b"\r\n"),
          "LICENSE.txt is LICENSE with CR LF")
    for name, path in sorted(notices.items()):
        check_crlf_text(name, read.get(name, b""))
        notice = open(path, "rb").read().replace(b"\r\n", b"\n")
        check(read.get(name) == notice.replace(b"\n", b"\r\n"), "%s is %s with CR LF"
              % (name, path))
        check(b"Permission" in notice and b"WARRANT" in notice.upper(),
              "%s grants its permission and disclaims warranty" % path)
    readme = read.get("README.txt", b"").decode("ascii", "replace")
    for needed in ("Pelkar " + options.version, "pelkar.exe", "PATH", "pelkar-export"):
        check(needed in readme, "README.txt tells of %s" % needed)
    check(tells_what_export_takes(readme), "README.txt tells what pelkar-export takes and makes")
    for program in programs:
        manual = read.get(manuals[program], b"").decode("ascii", "replace")
        page = open(os.path.join(options.source, "man/%s.1" % program), encoding="utf-8").read()
        for title in re.findall(r"^\.SH (.+)$", page, re.M):
            check("\r\n" + title.strip('"') + "\r\n" in manual,
                  "%s has the section %s" % (manuals[program], title))
    if "pelkar-export" in programs:
        check("Windows" in readme and "pelkar-export.exe" in readme,
              "README.txt tells pelkar-export.exe for Windows")
    usage = read.get("USAGE.txt", b"").decode("ascii", "replace")
    page = open(os.path.join(options.source, "man/pelkar.1"), encoding="utf-8").read()
    words = " ".join(usage.split())
    check("SYNOPSIS pelkar InputFile" in words and "Usage: PELKAR InputFile" in words,
          "USAGE.txt gives the command line and the usage report")
    for what, text in (("USAGE.txt", usage), ("README.txt", readme),
                       ("man/pelkar.1", "\n".join(roff_text(line) for line in
                                                  page.splitlines()))):
        check_name_rules(what, text)
    setting = check_install_texts(readme, os.path.basename(package), options.source)

    with tempfile.TemporaryDirectory(dir=options.scratch) as scratch:
        subprocess.run(["unzip", "-q", package, "-d", scratch], check=True)
        exe = os.path.join(scratch, "pelkar.exe")
        if not check(os.path.exists(exe), "the zip unpacks pelkar.exe"):
            return
        for program in programs:
            check_exe(os.path.join(scratch, program + ".exe"), options.version, True, True,
                      license_copyright(options.source), epoch, program)
        if not options.wine_run:
            print("Wine not found: the zip's programs are not run")
            return
        if "pelkar-export" in programs:
            check_zip_export(options, os.path.join(scratch, "pelkar-export.exe"), scratch)
        check_conversion("the zip's pelkar.exe", exe, options, scratch, options.wine_run)
        usage_run = run_wine(options.wine_run, [exe], scratch)
        reference = run([options.pelkar], cwd=scratch)
        check(usage_run.returncode == 1 and usage_run.stdout == reference.stdout,
              "the zip's pelkar.exe gives the usage report as pelkar does: %r" % usage_run.stdout)
        if setting:
            check_path_run(options, package, setting, scratch)


def check_zip_export(options, exe, scratch):
    """The zip's pelkar-export.exe under Wine on a nested archive of ST-4 and ST-6 files, as
    the README's command runs it: the native build's FITS and PNG content, pages, every line and
    the summary, and nothing else in any folder (windows_export_test.py's comparison)."""
    sys.path.insert(0, os.path.join(options.source, "export"))
    import windows_export_test as comparison
    sample = open(options.sample, "rb").read()
    if not options.pelkar_export:
        print("no native pelkar-export to compare the zip's with (no CFITSIO and libpng for "
              "this machine): the zip's pelkar-export.exe exports the sample alone")
        folder = os.path.join(scratch, "export-sample")
        os.makedirs(folder)
        shutil.copyfile(options.sample, os.path.join(folder, "M51.ST4"))
        result = comparison.run_windows(
            argparse.Namespace(wine_run=options.wine_run, windows=exe), ["M51.ST4"], folder)
        check(result.returncode == 0 and sorted(os.listdir(folder)) ==
              ["M51.ST4", "M51.fits", "M51.png"], "the zip's pelkar-export.exe exports the "
              "sample: exit %d, %s" % (result.returncode, sorted(os.listdir(folder))))
        return
    args = ["-r", "--index", "-o", "out", "archive"]
    results = {}
    for build, program in (("zip", exe), ("native", options.pelkar_export)):
        root = os.path.join(scratch, "export-" + build)
        comparison.archive(sample).make(root)
        if build == "zip":
            runner = comparison.run_windows
            runs = argparse.Namespace(wine_run=options.wine_run, windows=program)
        else:
            runner = comparison.run_native
            runs = argparse.Namespace(native=program)
        results[build] = (runner(runs, args, root), comparison.tree(root))
    (zipped, zipped_tree), (native, native_tree) = results["zip"], results["native"]
    print("the zip's pelkar-export.exe %s: exit %d\n%s%s" % (" ".join(args), zipped.returncode,
                                                            zipped.stdout.decode("utf-8"),
                                                            zipped.stderr.decode("utf-8")))
    check(native.returncode == 0 and zipped.returncode == 0,
          "both builds export the archive: exit %d and %d" % (zipped.returncode,
                                                              native.returncode))
    check(zipped.stdout == native.stdout and zipped.stderr == native.stderr,
          "the zip's pelkar-export.exe gives every line and the summary of the native build")
    check(sorted(zipped_tree) == sorted(native_tree),
          "the same files and folders as the native build: %s"
          % sorted(set(zipped_tree) ^ set(native_tree)))
    for path in sorted(set(zipped_tree) & set(native_tree)):
        check(zipped_tree[path] == native_tree[path], "%s is the native build's" % path)
    for failure in comparison.FAILURES:
        check(False, failure)


# --- SHA256SUMS and the packages' date ------------------------------------------------------

def test_sums(options):
    """SHA256SUMS beside the packages names each package once, with its checksum."""
    folder = options.package
    sums = os.path.join(folder, "SHA256SUMS")
    if not check(os.path.exists(sums), "%s exists (run cpack)" % sums):
        return
    text = open(sums, encoding="ascii").read()
    print("SHA256SUMS:\n" + text)
    lines = text.splitlines()
    check(text.endswith("\n") and all(re.fullmatch(r"[0-9a-f]{64}  \S+", line) for line in lines),
          "SHA256SUMS is in the form sha256sum writes")
    listed = [line[66:] for line in lines]
    wanted = sorted(options.packages.split(","))
    check(listed == wanted, "SHA256SUMS lists %s, not %s" % (wanted, listed))
    for line in lines:
        name = line[66:]
        path = os.path.join(folder, name)
        if check(os.path.exists(path), "%s is there" % name):
            digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
            check(line[:64] == digest, "the checksum of %s is %s" % (name, digest))
    if shutil.which("sha256sum"):
        verified = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder)
        check(verified.returncode == 0, "sha256sum -c SHA256SUMS passes: %s"
              % (verified.stdout + verified.stderr).decode())


def test_epoch(options):
    """The packages' date from each place it may come from, in order."""
    source = options.package
    changelog = open(os.path.join(source, "packaging/debian/changelog"), encoding="utf-8").read()
    signed_when = signer(changelog)[1]
    plain = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    check(source_date_epoch(options, source, dict(plain, SOURCE_DATE_EPOCH="1234567890"))
          == (1234567890, "environment"), "SOURCE_DATE_EPOCH from the environment comes first")
    refused = source_date_epoch(options, source, dict(plain, SOURCE_DATE_EPOCH="yesterday"))
    check(refused[0] is None and "SOURCE_DATE_EPOCH" in refused[1],
          "a SOURCE_DATE_EPOCH that is no count of seconds is refused: %s" % (refused,))
    commit = run(["git", "-C", source, "log", "-1", "--format=%ct"]) if shutil.which("git") \
        else None
    top = run(["git", "-C", source, "rev-parse", "--show-toplevel"]) if commit else None
    if commit and commit.returncode == 0 and \
            os.path.realpath(top.stdout.decode().strip()) == os.path.realpath(source):
        check(source_date_epoch(options, source, plain)
              == (int(commit.stdout.decode()), "last commit"),
              "without SOURCE_DATE_EPOCH, the checkout's last commit gives the date")
    else:
        print("the source is no git checkout: the date of its last commit is not tried")

    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "pelkar-%s" % options.version)
        os.makedirs(os.path.join(copy, "packaging/debian"))
        shutil.copyfile(os.path.join(source, "packaging/debian/changelog"),
                        os.path.join(copy, "packaging/debian/changelog"))
        check(source_date_epoch(options, copy, plain) == (signed_when, "changelog"),
              "without git, the changelog's newest entry gives the date, %d" % signed_when)
        if shutil.which("git"):
            # A source tree unpacked inside another checkout is no checkout of its own.
            for command in (["init", "-q"], ["-c", "user.name=t", "-c", "user.email=t@t",
                                             "commit", "-q", "--allow-empty", "-m", "other",
                                             "--date=@1000000000"]):
                run(["git", "-C", scratch] + command)
            check(source_date_epoch(options, copy, plain) == (signed_when, "changelog"),
                  "a source tree inside another checkout takes the changelog's date")
        for date, seconds in (("Mon, 01 Mar 2027 23:59:58 -0130", 1803950998),
                              ("Tue, 29 Feb 2028 09:05:07 +0545", 1835407207),
                              ("Sat, 09 Sep 2000 01:46:40 +0000", 968464000)):
            dated = re.sub(r"(?m)^( -- .*?>  ).*$", lambda m: m.group(1) + date, changelog,
                           count=1)
            open(os.path.join(copy, "packaging/debian/changelog"), "w").write(dated)
            check(source_date_epoch(options, copy, plain) == (seconds, "changelog"),
                  "the changelog date %s is %d seconds" % (date, seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("kind", choices=("exe", "deb", "lintian", "tarball", "zip", "sums",
                                         "epoch"))
    parser.add_argument("package")
    parser.add_argument("--version", required=True)
    parser.add_argument("--source")
    parser.add_argument("--manifest", choices=("yes", "no"), default="yes")
    parser.add_argument("--config", default="")
    parser.add_argument("--sample")
    parser.add_argument("--pelkar")
    parser.add_argument("--programs", default="pelkar")
    parser.add_argument("--deb", default="")
    parser.add_argument("--wine-run")
    parser.add_argument("--scratch")
    parser.add_argument("--notices", default="")
    parser.add_argument("--windows-export", choices=("yes", "no"), default="no")
    parser.add_argument("--pelkar-export", default="")
    parser.add_argument("--program", default="pelkar")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--maintainer")
    parser.add_argument("--contact")
    parser.add_argument("--packages", default="")
    parser.add_argument("--python-module", default="")
    options = parser.parse_args()
    if options.kind == "exe":
        release = options.config in ("Release", "MinSizeRel")
        check_exe(options.package, options.version, options.manifest == "yes", release,
                  license_copyright(options.source) if options.source else None, 0,
                  options.program)
    else:
        {"deb": test_deb, "lintian": test_lintian, "tarball": test_tarball,
         "zip": test_zip, "sums": test_sums, "epoch": test_epoch}[options.kind](options)
    print("package_test %s: %s" % (options.kind, "%d checks failed" % len(FAILURES)
                                    if FAILURES else "every check passed"))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
