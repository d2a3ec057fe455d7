"""The folder below an install prefix where this interpreter finds a package with an extension
module: lib/python3/dist-packages for /usr on Debian (its system layout, that of the Debian
package), the interpreter's own layout for any other prefix (on Debian lib/python3.X/
dist-packages for /usr/local, which it searches; elsewhere lib/python3.X/site-packages).
    python3 install_folder.py PREFIX"""
import os
import sys
import sysconfig


def folder(prefix):
    prefix = os.path.normpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if prefix == "/usr" and "deb_system" in schemes:
        scheme, base = "deb_system", prefix
    elif prefix == "/usr/local" and "posix_local" in schemes:
        scheme, base = "posix_local", "/usr"  # Debian's scheme puts "local" below the base
    else:
        scheme, base = "posix_prefix", prefix
    path = sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    print(folder(sys.argv[1]))
