#!/usr/bin/env python3
"""Checks, by the undefined symbols of the objects (nm -u), that both programs reach files and
folders only through the system table: no object they are linked from but services/system.cpp's
makes a call that names or touches a file or folder, and none but services/terminal.cpp's
writes to the standard streams through their buffers or asks what the terminal is. The files
are the programs' own objects and the static libraries they are linked from (each member is an
object of its own).
  python3 system_seam_test.py LISTER FILE...
LISTER is readelf (the ELF symbol table itself) or nm: GNU nm shows the link-time optimiser's
table of an object built for link-time optimisation too (fat objects), which leaves out the
calls that the compiler knows as its own (vfprintf, say), so readelf is the one to give.
"""
import os
import re
import subprocess
import sys

# Calls that name or touch a file or folder, by their C names (a name's variants with a leading
# underscore, a "64" or a fortified "_chk" or "_2" ending are the same call).
FILE_CALLS = {
    "open", "openat", "openat2", "creat", "close", "read", "pread", "readv", "preadv", "preadv2",
    "write", "pwrite", "writev", "pwritev", "pwritev2", "lseek", "llseek", "stat", "fstat",
    "lstat", "fstatat", "newfstatat", "statx", "xstat", "fxstat", "lxstat", "fxstatat",
    "access", "faccessat", "faccessat2", "euidaccess", "eaccess", "unlink", "unlinkat",
    "remove", "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
    "readlink", "readlinkat", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat", "mkfifo",
    "mkfifoat", "fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "fcntl", "getdents",
    "chmod", "fchmod", "fchmodat", "lchmod", "chown", "fchown", "lchown", "fchownat", "flock",
    "lockf", "truncate", "ftruncate", "fallocate", "posix_fallocate", "posix_fadvise", "utime",
    "utimes", "utimensat", "futimens", "futimes", "lutimes", "opendir", "fdopendir", "readdir",
    "readdir_r", "closedir", "rewinddir", "seekdir", "telldir", "dirfd", "scandir", "scandirat",
    "glob", "ftw", "nftw", "fopen", "fdopen", "freopen", "fclose", "fread", "fgets", "fgetc",
    "getc", "getline", "getdelim", "fseek", "fseeko", "ftell", "ftello", "rewind", "fileno",
    "tmpfile", "mkstemp", "mkostemp", "mkstemps", "mkdtemp", "tmpnam", "tempnam", "realpath",
    "canonicalize_file_name", "chdir", "fchdir", "getcwd", "chroot", "statfs", "fstatfs",
    "statvfs", "fstatvfs", "copy_file_range", "sendfile", "splice", "dup", "dup2", "dup3",
    "mmap", "name_to_handle_at", "open_by_handle_at", "setxattr", "lsetxattr", "fsetxattr",
    "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr",
    "removexattr", "lremovexattr", "fremovexattr", "inotify_add_watch",
}
# The same done by the C++ library on the caller's behalf.
FILE_CLASSES = ("std::filesystem::", "std::experimental::filesystem", "basic_filebuf",
                "basic_ifstream", "basic_ofstream", "basic_fstream", "__basic_file")

# Writing to the standard streams through their buffers, and the terminal's questions.
STREAM_CALLS = {
    "printf", "fprintf", "vprintf", "vfprintf", "dprintf", "vdprintf", "puts", "fputs",
    "fputs_unlocked", "fputc", "fputc_unlocked", "putc", "putc_unlocked", "putchar",
    "putchar_unlocked", "fwrite", "fwrite_unlocked", "fflush", "fflush_unlocked", "ferror",
    "clearerr", "perror", "setvbuf", "setbuf", "setlinebuf", "getchar", "scanf", "fscanf",
    "stdin", "stdout", "stderr", "isatty", "ttyname", "ttyname_r", "tcgetattr", "tcsetattr",
    "ioctl",
}
STREAM_CLASSES = ("std::cout", "std::cerr", "std::clog", "std::cin", "std::wcout", "std::wcerr",
                  "std::ios_base::Init")

# What each kind of call is, its names, and the one object allowed to make it (a member of a
# static library, by the library's and the member's file names), with calls it must show there:
# a check that reads no such object sees nothing and passes nothing.
KINDS = [
    ("a file call", FILE_CALLS, FILE_CLASSES, ("libpelkar_staging.a", "system.cpp.o"),
     {"openat", "read", "getdents", "chmod", "fsync"}),
    ("a standard-stream or terminal call", STREAM_CALLS, STREAM_CLASSES,
     ("libpelkar_staging.a", "terminal.cpp.o"), {"isatty", "vfprintf", "fflush"}),
]

LINE = re.compile(r"^(.+?):\s+[Uw]\s+(.+)$")


def call_name(symbol):
    """The C name of a call: "__read_chk" and "open64" are read and open."""
    name = symbol.lstrip("_")
    changed = True
    while changed:
        changed = False
        for ending in ("_chk", "_2", "64"):
            if name.endswith(ending) and len(name) > len(ending):
                name = name[: -len(ending)]
                changed = True
    return name


def kind_of(symbol):
    """The kind of call the symbol is (an index of KINDS), or None."""
    plain = "(" not in symbol and "::" not in symbol
    for k, (_, names, classes, _, _) in enumerate(KINDS):
        if plain and call_name(symbol) in names:
            return k
        if not plain and any(c in symbol for c in classes):
            return k
    return None


def where(prefix):
    """("libpelkar_staging.a", "system.cpp.o") for "path/libpelkar_staging.a:system.cpp.o",
    (None, "main.cpp.o") for an object of its own."""
    if ".a:" in prefix:
        archive, member = prefix.rsplit(":", 1)
        return os.path.basename(archive), member
    return None, os.path.basename(prefix)


ELF_FILE = re.compile(r"^File: (.+?)(?:\((.+)\))?$")
ELF_UNDEFINED = re.compile(r"^\s*\d+:\s+\S+\s+\d+\s+\S+\s+(?:GLOBAL|WEAK)\s+\S+\s+UND\s+(.+)$")


def undefined(lister, files):
    """(prefix, symbol) of each undefined symbol of the files, the prefix as nm -A gives it
    ("path/libx.a:member.o", or the object's path); None when the lister fails."""
    found = []
    for f in files:
        if "readelf" in os.path.basename(lister):
            listing = subprocess.run([lister, "-sW", "-C", f], capture_output=True, text=True)
        else:
            listing = subprocess.run([lister, "-u", "-A", "-C", f], capture_output=True, text=True)
        if listing.returncode != 0:
            print(listing.stderr)
            return None
        prefix = f
        for line in listing.stdout.splitlines():
            m = ELF_FILE.match(line)
            if m:
                prefix = f"{m.group(1)}:{m.group(2)}" if m.group(2) else m.group(1)
                continue
            m = ELF_UNDEFINED.match(line) if "readelf" in os.path.basename(lister) else LINE.match(line)
            if m:
                found.append((prefix, m.group(1).strip()) if m.re is ELF_UNDEFINED
                             else (m.group(1), m.group(2).strip()))
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    nm, files = sys.argv[1], sys.argv[2:]  # the lister: readelf or nm
    for f in files:
        if not os.path.isfile(f):
            print(f"no such object or library: {f}")
            return 1
    found = undefined(nm, files)
    if found is None:
        return 1
    wrong = []
    objects = set()
    at_home = [set() for _ in KINDS]
    for prefix, symbol in found:
        objects.add(prefix)
        k = kind_of(symbol)
        if k is None:
            continue
        what, _, _, home, _ = KINDS[k]
        if where(prefix) == home:
            at_home[k].add(call_name(symbol))
        else:
            wrong.append(f"{prefix}: {symbol}: {what} outside {home[1]}")
    for k, (what, _, _, home, shown) in enumerate(KINDS):
        missing = shown - at_home[k]
        if missing:
            wrong.append(f"{home[0]}:{home[1]} is not among the files, or makes none of "
                         f"{', '.join(sorted(missing))}: the check would see nothing")
    for w in sorted(set(wrong)):
        print(w)
    if wrong:
        return 1
    print(f"{len(objects)} objects: {len(at_home[0])} kinds of file calls, all in "
          f"{KINDS[0][3][1]}; {len(at_home[1])} kinds of stream and terminal calls, all in "
          f"{KINDS[1][3][1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
