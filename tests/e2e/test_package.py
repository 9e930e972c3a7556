"""The Debian package: the fields it declares, the files it holds, and the
program started from a copy unpacked into a scratch root (dpkg -x), as its
desktop entry starts it."""

import io
import os
import re
import shlex
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest

import yaml

import quillmint_e2e as q

DEB = os.environ.get("QUILLMINT_DEB", "")
PROGRAM_DIR = "usr/lib/quillmint"
DESKTOP_ENTRY = "usr/share/applications/quillmint.desktop"
ICON = "usr/share/icons/hicolor/256x256/apps/quillmint.png"


def output(*args, binary=False):
    r = subprocess.run(args, capture_output=True, timeout=q.LIMIT)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed with {r.returncode}: {r.stderr!r}")
    return r.stdout if binary else r.stdout.decode("utf-8")


def build_id(path):
    m = re.search(r"Build ID: ([0-9a-f]+)", output("readelf", "-n", path))
    return m.group(1) if m else None


def dependency_names(depends):
    """Every package a Depends field names, alternatives included."""
    return {alt.split("(")[0].strip() for item in depends.split(",") for alt in item.split("|")}


def owners(paths):
    """For each of `paths`, the packages that own it, under either of the
    spellings that a merged /usr gives it (/lib/... and /usr/lib/...), since
    the package database has only the one the package shipped. One query:
    each one reads the whole database."""
    def spellings(path):
        other = path.removeprefix("/usr") if path.startswith("/usr/") else "/usr" + path
        return [path, other]
    r = subprocess.run(["dpkg", "-S"] + [s for p in paths for s in spellings(p)],
                       capture_output=True, text=True, timeout=q.LIMIT)
    found = {p: set() for p in paths}
    for line in r.stdout.splitlines():
        packages, sep, file = line.rpartition(": ")
        for path in paths:
            if sep and file in spellings(path):
                found[path] |= {p.split(":")[0].strip() for p in packages.split(",")}
    return found


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


def ico_sizes(data):
    """The (width, height) of every image an .ico file holds (0 stands for 256)."""
    count = struct.unpack("<H", data[4:6])[0]
    return {(data[6 + 16 * i] or 256, data[7 + 16 * i] or 256) for i in range(count)}


def net_wm_icon_sizes(value):
    """The (width, height) of every image in a _NET_WM_ICON value."""
    sizes, v = set(), list(value)
    while len(v) >= 2:
        sizes.add((v[0], v[1]))
        v = v[2 + v[0] * v[1]:]
    return sizes


def setUpModule():
    global ROOT
    if not os.path.isfile(DEB):
        raise AssertionError(f"no package at {DEB!r}: build it with `make package`")
    ROOT = tempfile.mkdtemp(prefix="qm-deb-")
    unittest.addModuleCleanup(shutil.rmtree, ROOT, ignore_errors=True)
    output("dpkg", "-x", DEB, ROOT)
    # The package must hold the program that was just built, not an older one.
    packaged, built = build_id(os.path.join(ROOT, PROGRAM_DIR, "quillmint")), build_id(q.BIN)
    if packaged is None or packaged != built:
        raise AssertionError(f"{DEB} holds another build of the program ({packaged} "
                             f"against {built} in {q.BIN}): build it again with `make package`")


def unpacked(relative):
    return os.path.join(ROOT, relative)


def desktop_fields():
    with open(unpacked(DESKTOP_ENTRY), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f
                    if "=" in line and not line.startswith("#"))


def program_on_path():
    """What the desktop entry's Exec starts, looked up in the unpacked /usr/bin."""
    return shutil.which(shlex.split(desktop_fields()["Exec"])[0], path=unpacked("usr/bin"))


class Metadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fields = {}
        for line in output("dpkg-deb", "-f", DEB).splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(":")
                cls.fields[key] = value.strip()
        cls.description = output("dpkg-deb", "-f", DEB, "Description").rstrip("\n").split("\n")

    def test_fields(self):
        f = self.fields
        arch = output("dpkg", "--print-architecture").strip()
        self.assertEqual(f.get("Package"), "quillmint")
        self.assertEqual(f.get("Section"), "utils")
        self.assertEqual(f.get("Priority"), "optional")
        self.assertEqual(f.get("Architecture"), arch)
        # The file is named as Debian's tools name it, from the fields inside.
        self.assertEqual(os.path.basename(DEB), f"quillmint_{f.get('Version')}_{arch}.deb")
        self.assertRegex(f.get("Maintainer", ""), r"^[^<>]+ <[^@<> ]+@[^@<> ]+>$")
        self.assertTrue(self.description[0], "no summary")
        self.assertGreater(len(self.description), 1, "no long description")
        for line in self.description:
            self.assertLessEqual(len(line), 80, line)
        for line in self.description[1:]:
            self.assertTrue(line.startswith(" "), line)

    def test_depends_cover_every_library_the_program_links(self):
        depends = self.fields.get("Depends", "")
        # Versions come from the libraries' symbol files, which a list written
        # by hand would not have.
        self.assertRegex(depends, r"\blibc6 \(>= [0-9.]+\)")
        program = unpacked(os.path.join(PROGRAM_DIR, "quillmint"))
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", output("readelf", "-d", program))
        self.assertIn("libQt6Widgets.so.6", needed)
        resolved = {}
        for line in output("ldd", program).splitlines():
            m = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*(/\S+) \(", line)
            if m:
                resolved[os.path.basename(m.group(1))] = m.group(m.lastindex)
        named = dependency_names(depends)
        owned = owners([resolved[s] for s in needed if s in resolved])
        for soname in needed:
            with self.subTest(soname):
                self.assertIn(soname, resolved, "not found by the loader")
                packages = owned[resolved[soname]]
                self.assertTrue(packages, f"no package owns {resolved[soname]}")
                self.assertTrue(packages & named, f"{soname} ({packages}) is not in Depends: {depends}")


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tar = tarfile.open(fileobj=io.BytesIO(output("dpkg-deb", "--fsys-tarfile", DEB, binary=True)))
        cls.members = {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers()}

    def test_layout_owners_and_modes(self):
        files = {name: m for name, m in self.members.items() if not m.isdir()}
        self.assertEqual(set(files), {
            "usr/bin/quillmint",
            f"{PROGRAM_DIR}/quillmint",
            f"{PROGRAM_DIR}/verbs.yaml",
            f"{PROGRAM_DIR}/assets/icon.png",
            f"{PROGRAM_DIR}/assets/icon.ico",
            DESKTOP_ENTRY,
            ICON,
        })
        link = files["usr/bin/quillmint"]
        self.assertTrue(link.issym())
        self.assertEqual(os.path.normpath(os.path.join("usr/bin", link.linkname)),
                         f"{PROGRAM_DIR}/quillmint")
        for name, m in self.members.items():
            with self.subTest(name):
                self.assertEqual((m.uid, m.gid, m.uname, m.gname), (0, 0, "root", "root"))
                if m.isdir() or name == f"{PROGRAM_DIR}/quillmint":
                    self.assertEqual(f"{m.mode:o}", "755")
                elif m.isfile():
                    self.assertEqual(f"{m.mode:o}", "644")

    def test_resources_are_the_projects(self):
        source = q.SOURCE_DIR
        for packaged, original in [(f"{PROGRAM_DIR}/verbs.yaml", "verbs.yaml"),
                                   (f"{PROGRAM_DIR}/assets/icon.png", "assets/icon.png"),
                                   (f"{PROGRAM_DIR}/assets/icon.ico", "assets/icon.ico"),
                                   (ICON, "assets/icon.png")]:
            with self.subTest(packaged), open(unpacked(packaged), "rb") as a, \
                    open(os.path.join(source, original), "rb") as b:
                self.assertEqual(a.read(), b.read())
        with open(unpacked(ICON), "rb") as f:
            self.assertEqual(png_size(f.read(24)), (256, 256), "the icon's folder names its size")

    def test_desktop_entry(self):
        entry = unpacked(DESKTOP_ENTRY)
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True,
                           timeout=q.LIMIT)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # The icon theme finds the icon by the entry's name for it.
        self.assertEqual(desktop_fields()["Icon"], os.path.splitext(os.path.basename(ICON))[0])
        self.assertEqual(program_on_path(), unpacked("usr/bin/quillmint"))


class StartedFromThePackage(unittest.TestCase):
    def test_window_verbs_and_quit(self):
        program = program_on_path()
        packaged_verbs = unpacked(f"{PROGRAM_DIR}/verbs.yaml")
        with open(packaged_verbs, "rb") as f:
            default_verbs = f.read()
        verbs = yaml.safe_load(default_verbs)["verbs"]
        self.assertTrue(verbs)

        sandbox = q.Sandbox()
        x = q.XSession()
        app = q.App(sandbox, binary=program)
        try:
            win = x.wait_main_window(app)
            # The window icon is read from assets/ beside the real program,
            # which the link on PATH must lead to; without it the toolkit
            # shows a stand-in of its own.
            icon = x._prop(win, x.d.intern_atom("_NET_WM_ICON"))
            self.assertIsNotNone(icon, "no window icon")
            with open(unpacked(f"{PROGRAM_DIR}/assets/icon.ico"), "rb") as f:
                self.assertEqual(net_wm_icon_sizes(icon.value), ico_sizes(f.read()))
            app.wait_stdout(b"".join(q.bound_line(v["hotkey"], v["name"]) for v in verbs))
            with open(os.path.join(sandbox.data_dir, "verbs.yaml"), "rb") as f:
                self.assertEqual(f.read(), default_verbs)
            self.assertEqual(app.terminate(), 0, app.stderr())
        finally:
            app.stop()
            x.close()
            sandbox.cleanup()


if __name__ == "__main__":
    unittest.main()
