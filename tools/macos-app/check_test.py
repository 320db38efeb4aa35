#!/usr/bin/env python3
"""Tests of the Mac app's check and zip: tools/macos-app/check_test.py DEPS

DEPS is the folder tools/macos-app/deps prints (its sysroot links the small fixtures). A bundle
of a tiny C program, linked for both architectures the way the app is, passes the check; each case
below spoils one thing a Mac or a customer would trip over and expects the check to name it. The
zip writer is tested through the same check: it must keep modes and store links as links.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEPS = None
LD = "/usr/lib/llvm-19/bin/ld64.lld"
PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>velkor</string>
<key>CFBundleIdentifier</key><string>com.example.fixture</string>
<key>CFBundleName</key><string>Quorvane Handreach</string>
<key>CFBundleDisplayName</key><string>Quorvane Handreach</string>
<key>CFBundlePackageType</key><string>APPL</string>
<key>CFBundleShortVersionString</key><string>2.1.0</string>
<key>CFBundleVersion</key><string>{version}</string>
<key>CFBundleIconFile</key><string>velkor.icns</string>
<key>LSApplicationCategoryType</key><string>public.app-category.utilities</string>
<key>LSMinimumSystemVersion</key><string>11.0</string>
<key>NSHighResolutionCapable</key><true/>
</dict></plist>
"""
PROGRAM = r"""
#include <stdio.h>
%s
int main(void) { puts("fixture"); %s return 0; }
"""


class Fixture:
    """Builds one bundle and zip in a temporary folder; options spoil one aspect each."""

    def __init__(self, tmp):
        self.tmp = tmp

    def run(self, *cmd):
        subprocess.run(cmd, check=True, capture_output=True)

    def link(self, arch, out, plist, minos="11.0", extra=(), source_extra=("", "")):
        src = os.path.join(self.tmp, f"{os.path.basename(out)}.c")
        with open(src, "w") as f:
            f.write(PROGRAM % source_extra)
        self.run("clang-19", f"--target={arch}-apple-macos{minos}", "-isysroot",
                 os.path.join(DEPS, "sysroot"), "-fuse-ld=lld", f"--ld-path={LD}",
                 "-Wl,-adhoc_codesign", f"-Wl,-sectcreate,__TEXT,__info_plist,{plist}", *extra,
                 src, "-o", out)

    def build(self, archs=("x86_64", "arm64"), spoil_slice=None, zip_writer=None, tamper=None):
        """spoil_slice: (arch, options for link) applied to that slice only; tamper: the slice
        whose last signed byte changes after the link."""
        plist = os.path.join(self.tmp, "Info.plist")
        with open(plist, "w") as f:
            f.write(PLIST.format(version="2.1.0"))
        slices = []
        for arch in archs:
            out = os.path.join(self.tmp, f"velkor-{arch}")
            opts = dict(spoil_slice[1]) if spoil_slice and spoil_slice[0] == arch else {}
            if "plist_version" in opts:
                other = os.path.join(self.tmp, f"Other-{arch}.plist")
                with open(other, "w") as f:
                    f.write(PLIST.format(version=opts.pop("plist_version")))
                opts["plist"] = other
            self.link(arch, out, opts.pop("plist", plist), **opts)
            slices.append(out)
        app = os.path.join(self.tmp, "Quorvane Handreach.app")
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        os.makedirs(os.path.join(app, "Contents", "Resources"))
        shutil.copy(plist, os.path.join(app, "Contents", "Info.plist"))
        exe = os.path.join(app, "Contents", "MacOS", "velkor")
        if tamper:
            with open(os.path.join(self.tmp, f"velkor-{tamper}"), "r+b") as f:
                macho = bytearray(f.read())
                ncmds, at = struct.unpack("<I", macho[16:20])[0], 32
                for _ in range(ncmds):
                    cmd, size, dataoff = struct.unpack("<III", macho[at:at + 12])
                    if cmd == 0x1D:  # LC_CODE_SIGNATURE
                        macho[dataoff - 1] ^= 0xFF
                    at += size
                f.seek(0)
                f.write(macho)
        self.run("llvm-lipo-19", "-create", *slices, "-output", exe)
        os.chmod(exe, 0o755)
        self.run(sys.executable, os.path.join(HERE, "icon.py"),
                 os.path.join(app, "Contents", "Resources", "velkor.icns"))
        # A link, as frameworks have them: the zip must keep it a link.
        os.symlink("velkor.icns", os.path.join(app, "Contents", "Resources", "AppIcon.icns"))
        zip_path = os.path.join(self.tmp, "app.zip")
        if zip_writer:
            zip_writer(app, zip_path)
        else:
            self.run(sys.executable, os.path.join(HERE, "zipapp.py"), app, zip_path)
        return app, zip_path


def naive_zip(app, out):
    """What zipfile.write does on its own: follows links, so a link becomes a copy."""
    with zipfile.ZipFile(out, "w") as z:
        for here, dirs, files in os.walk(app):
            rel = os.path.relpath(here, os.path.dirname(app))
            z.write(here, rel + "/")
            for name in files:
                z.write(os.path.join(here, name), os.path.join(rel, name))


def modeless_zip(app, out):
    """A zip made as on Windows: entries carry no Unix mode, so velkor loses its execute bit."""
    with zipfile.ZipFile(out, "w") as z:
        for here, dirs, files in os.walk(app):
            rel = os.path.relpath(here, os.path.dirname(app))
            for name in files + dirs:
                path = os.path.join(here, name)
                info = zipfile.ZipInfo(os.path.join(rel, name) + ("/" if name in dirs else ""))
                info.create_system = 0
                if name in dirs:
                    z.writestr(info, b"")
                else:
                    with open(path, "rb") as f:
                        z.writestr(info, f.read())
            if rel.count(os.sep) == 0:
                z.writestr(zipfile.ZipInfo(rel + "/"), b"")


class CheckTest(unittest.TestCase):
    def check(self, **build):
        with tempfile.TemporaryDirectory() as tmp:
            app, zip_path = Fixture(tmp).build(**build)
            r = subprocess.run([os.path.join(HERE, "check"), app, zip_path], capture_output=True,
                               text=True)
            return r.returncode, r.stderr

    def test_good_bundle_passes_and_the_zip_keeps_modes_and_links(self):
        code, err = self.check()
        self.assertEqual(code, 0, err)

    def test_each_fault_is_named(self):
        cases = [
            ("one slice only", dict(archs=("x86_64",)), "slices ['x86_64']"),
            ("unsigned slice", dict(spoil_slice=("x86_64", dict(extra=["-Wl,-no_adhoc_codesign"]))),
             "x86_64: no LC_CODE_SIGNATURE"),
            ("changed after signing", dict(tamper="arm64"),
             "arm64: code signature invalid: page"),
            ("older minimum", dict(spoil_slice=("arm64", dict(minos="12.0"))),
             "arm64: LC_BUILD_VERSION is not macos with minos 11.0"),
            ("OpenSSL left to run time",
             dict(spoil_slice=("arm64", dict(
                 extra=["-Wl,-undefined,dynamic_lookup"],
                 source_extra=("void *SSL_new(void *);", "SSL_new(0);")))),
             "arm64: _SSL_new is left undefined"),
            ("TurboJPEG from a library beside the app",
             dict(spoil_slice=("x86_64", dict(
                 extra=["-Wl,-flat_namespace", "-Wl,-undefined,dynamic_lookup"],
                 source_extra=("void *tjInitCompress(void);", "tjInitCompress();")))),
             "x86_64: _tjInitCompress is not bound to libSystem"),
            ("embedded plist differs", dict(spoil_slice=("arm64", dict(plist_version="2.0.9"))),
             "arm64: the embedded Info.plist differs"),
            ("zip follows links", dict(zip_writer=naive_zip),
             "zip: Quorvane Handreach.app/Contents/Resources/AppIcon.icns: mode"),
            ("zip without modes", dict(zip_writer=modeless_zip),
             "zip: Quorvane Handreach.app/Contents/MacOS/velkor: mode"),
        ]
        for name, build, want in cases:
            with self.subTest(name):
                code, err = self.check(**build)
                self.assertNotEqual(code, 0, name)
                self.assertIn(want, err)

    def test_extra_library_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A library the customer's Mac does not have, loaded at start.
            lib = os.path.join(tmp, "libextra.dylib")
            src = os.path.join(tmp, "extra.c")
            with open(src, "w") as f:
                f.write("int extra(void) { return 1; }\n")
            subprocess.run(["clang-19", "--target=arm64-apple-macos11.0", "-isysroot",
                            os.path.join(DEPS, "sysroot"), "-fuse-ld=lld", f"--ld-path={LD}",
                            "-dynamiclib", "-install_name", "/opt/homebrew/lib/libextra.dylib", src,
                            "-o", lib], check=True, capture_output=True)
            app, zip_path = Fixture(tmp).build(spoil_slice=("arm64", dict(
                extra=[lib], source_extra=("int extra(void);", "extra();"))))
            r = subprocess.run([os.path.join(HERE, "check"), app, zip_path], capture_output=True,
                               text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("/opt/homebrew/lib/libextra.dylib", r.stderr)
            self.assertIn("_extra is not bound to libSystem", r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.isfile(os.path.join(sys.argv[1], ".complete")):
        raise SystemExit(__doc__)
    DEPS = sys.argv.pop(1)
    unittest.main()
