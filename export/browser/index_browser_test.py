#!/usr/bin/python3
"""The index page in a real browser: headless Chromium, driven through chromedriver, opens
index.html from the disk (no server, no network) and must show every thumbnail (each image's
natural width is not 0) and list every image of the folder, also those that --skip-existing
skipped; texts from the headers stay text; the page fits a phone's width and lays out a grid on
a desktop. Prints the size and load time of the page of 200 images.

    index_browser_test.py PELKAR PELKAR_EXPORT SAMPLE_ST4
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


def st6(height, width, note, date, seed):
    """An ST-6 file as pelkar writes it, with a note, a date and some pixels."""
    lines = ["ST-6 Image", f"Height = {height}", f"Width = {width}", "Exposure = 1250",
             "Background = 1000", "Range = 30000", f"Date = {date}", "Time = 21:03:00",
             "X_pixel_size = 0.0138", "Y_pixel_size = 0.0160"]
    head = "".join(line + "\n\r" for line in lines).encode()
    head += b"Note = Converted ST-4 Image. " + note + b"\n\rEnd\n\r\x1a"
    head = head.ljust(2048, b"\0")
    pixels = bytearray()
    for k in range(height * width):
        value = (k * seed + k // width * 97) % 65536
        pixels += bytes((value & 255, value >> 8))
    return head + bytes(pixels)


def browser(scratch):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = shutil.which("chromium")
    # Each run its own profile: two checks at once must not share one.
    for flag in ["--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + os.path.join(scratch, "profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root without it
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(120)
    return driver


def load(driver, page):
    """Opens the page from the disk and waits (a minute at most) until every picture is done."""
    from selenium.webdriver.support.ui import WebDriverWait

    start = time.monotonic()
    driver.get("file://" + page)
    WebDriverWait(driver, 120).until(lambda d: d.execute_script(
        "return document.readyState === 'complete' && "
        "Array.from(document.images).every(i => i.complete)"))
    return time.monotonic() - start


def shown(driver):
    return driver.execute_script("""
        return {
          names: Array.from(document.querySelectorAll('li.image h2')).map(h => h.textContent),
          images: Array.from(document.images).map(i => [i.getAttribute('src'), i.naturalWidth]),
          links: Array.from(document.querySelectorAll('a')).map(a => a.getAttribute('href')),
          title: document.title,
          scripts: document.scripts.length,
          notes: Array.from(document.querySelectorAll('dd')).map(d => d.textContent),
          resources: performance.getEntriesByType('resource').map(r => r.name),
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          tops: Array.from(document.querySelectorAll('li.image')).slice(0, 3).map(l => l.offsetTop),
          load: performance.timing.loadEventEnd - performance.timing.navigationStart,
        };""")


def main():
    pelkar, export, sample = sys.argv[1:4]
    for program in ("chromium", "chromedriver"):
        if not shutil.which(program):
            print(f"{program} not found: install chromium and chromium-driver "
                  "(bash tools/install-deps)")
            return 1
    with tempfile.TemporaryDirectory() as scratch:
        archive = os.path.join(scratch, "archive")
        out = os.path.join(scratch, "out")
        os.makedirs(os.path.join(archive, "night 2"))
        os.makedirs(out)
        shutil.copy(sample, os.path.join(archive, "M51.ST4"))
        subprocess.run([pelkar, "M51.ST4"], cwd=archive, check=True, stdout=subprocess.DEVNULL)
        os.unlink(os.path.join(archive, "M51.ST4"))  # its ST-6 file stays
        hostile = b"<img src=x onerror=\"document.title='pwned'\"> & </li></ul><b>bold"
        special = {"a b#c?.ST6": hostile, "caf\u00e9 100%.st6": "caf\u00e9".encode(),
                   "javascript:x.ST6": b"a name that reads as a scheme"}
        for name, note in special.items():
            with open(os.path.join(archive, name), "wb") as f:
                f.write(st6(40, 60, note, "02/14/93", 11))
        for k in range(196):
            with open(os.path.join(archive, f"IMG{k:04d}.ST6"), "wb") as f:
                f.write(st6(165, 192, f"frame {k}".encode(), "01/01/80" if k % 2 else "03/04/95",
                            7 + k))
        with open(os.path.join(archive, "night 2", "deep.ST6"), "wb") as f:
            f.write(st6(20, 20, b"in a subfolder", "12/31/99", 5))
        names = sorted(n for n in os.listdir(archive) if n.endswith((".ST6", ".st6")))
        check(len(names) == 200, f"200 images made, not {len(names)}")

        # A first run that stops after a few images, then the whole archive with
        # --skip-existing: the page lists the skipped ones too.
        subprocess.run([export, "-o", out] + [os.path.join(archive, n) for n in names[:5]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run = subprocess.run([export, "-r", "--skip-existing", "--index", "-o", out, archive],
                             capture_output=True, text=True)
        check(run.returncode == 0, f"pelkar-export --index: {run.stderr}")
        check(run.stderr.endswith("196 converted, 5 skipped, 0 failed\n"), run.stderr)
        page = os.path.join(out, "index.html")
        sub_page = os.path.join(out, "night 2", "index.html")
        check(os.path.exists(sub_page), "each output folder has its page")

        driver = browser(scratch)
        try:
            driver.set_window_size(1280, 900)
            seconds = load(driver, page)
            seen = shown(driver)
            check(seen["names"] == names, f"the page lists every image in order: {seen['names'][:8]}")
            check(len(seen["images"]) == 200, f"200 pictures, not {len(seen['images'])}")
            broken = [src for src, width in seen["images"] if width == 0]
            check(not broken, f"thumbnails that did not load: {broken[:5]}")
            for url in seen["links"] + [src for src, _ in seen["images"]]:
                check(":" not in url and not url.startswith("/"), f"a link that is not relative: {url}")
            check(all(r.startswith("file://" + out + "/") for r in seen["resources"]),
                  f"something loaded from elsewhere: {seen['resources'][:3]}")
            check(seen["title"] == "out", f"the header's text ran as HTML: title {seen['title']}")
            check(seen["scripts"] == 0, "no script on the page")
            check(any(n.startswith("<img src=x") and n.endswith("<b>bold") for n in seen["notes"]),
                  "the note shows as the text it is")
            check(len(set(seen["tops"])) == 1, f"a desktop shows a row of pictures: {seen['tops']}")
            size = os.path.getsize(page)
            print(f"index of 200 images: {size} bytes, loaded with every picture in "
                  f"{seconds * 1000:.0f} ms ({seen['load']} ms to the load event)")

            driver.set_window_size(390, 844)  # a phone
            load(driver, page)
            seen = shown(driver)
            check(seen["overflow"] <= 0, f"wider than a phone by {seen['overflow']} px")
            check(not [s for s, w in seen["images"] if w == 0], "thumbnails on a phone")

            load(driver, sub_page)
            seen = shown(driver)
            check(seen["names"] == ["deep.ST6"], f"the subfolder's page: {seen['names']}")
            check(seen["images"] and seen["images"][0][1] > 0, "the subfolder's thumbnail")
            check(seen["title"] == "night 2", seen["title"])
        finally:
            driver.quit()

        # A rerun changes no page; a page that is not ours is kept unless forced.
        before = os.stat(page)
        run = subprocess.run([export, "-r", "--skip-existing", "--index", "-o", out, archive],
                             capture_output=True, text=True)
        check(run.returncode == 0 and os.stat(page).st_mtime_ns == before.st_mtime_ns
              and os.stat(page).st_ino == before.st_ino, "a rerun leaves the page as it is")
        with open(sub_page, "w") as f:
            f.write("<p>someone's own page</p>")
        run = subprocess.run([export, "-r", "--skip-existing", "--index", "-o", out, archive],
                             capture_output=True, text=True)
        check(run.returncode == 1 and "is not an index page of pelkar-export" in run.stderr,
              f"another page is not replaced: {run.stderr}")
        check(open(sub_page).read() == "<p>someone's own page</p>", "another page is kept")
        left = [n for n in os.listdir(os.path.join(out, "night 2")) if n.startswith(".")]
        check(not left, f"temporaries left: {left}")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("index page: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
