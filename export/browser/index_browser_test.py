#!/usr/bin/python3
"""The archive's pages in a real browser: headless Chromium, driven through chromedriver, opens
the pages from the disk (no server, no network).

    index_browser_test.py PELKAR PELKAR_EXPORT SAMPLE_ST4 [SCREENSHOT_FOLDER]

An archive of nights, targets and odd names (ST-4 frames converted by pelkar's own steps, ST-6
files, notes typed on DOS, a folder of 2000 frames) is exported with --index into -o: the top
page must reach every image through its links, each page list its images in natural order
with their dates and image scale, a thumbnail open the viewer (an integer zoom, crisp pixels,
the arrow keys and the buttons moving it, Escape back to the grid), nothing overflow at 390 and
1400 px, nothing load from elsewhere, and the page of 2000 images load in no more than twice
the time of the page of 25. Reruns into the same -o never shrink a page. With a folder given,
the top page and the viewer are saved there as screenshots (docs/ holds them).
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


def st6(height, width, note, seed, date="02/14/93", time_of_day="21:03:00", exposure=1250):
    """An ST-6 file as pelkar writes it, with a note, a date and some pixels."""
    lines = ["ST-6 Image", f"Height = {height}", f"Width = {width}", f"Exposure = {exposure}",
             "Focal_length = 19.685", "Background = 1000", "Range = 30000", f"Date = {date}",
             f"Time = {time_of_day}", "X_pixel_size = 0.0138", "Y_pixel_size = 0.0160"]
    head = "".join(line + "\n\r" for line in lines).encode()
    head += b"Note = " + note + b"\n\rEnd\n\r\x1a"
    head = head.ljust(2048, b"\0")
    pixels = bytearray()
    for k in range(height * width):
        value = (k * seed + k // width * 97) % 65536
        pixels += bytes((value & 255, value >> 8))
    return head + bytes(pixels)


def st4(pixels, note, exposure):
    """An ST-4 file: the pixels, a separator, the trailer (note, exposure, focal length,
    aperture, calibration)."""
    return pixels + b"\0" + note + b"\r\n" + str(exposure).encode() + b"\r\n19.685\r\n7.791\r\n1\r\n"


def browser(scratch):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = shutil.which("chromium")
    # Each run its own profile: two checks at once must not share one.
    for flag in ["--headless=new", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--no-default-browser-check",
                 "--user-data-dir=" + os.path.join(scratch, "profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root without it
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(120)
    return driver


# Resolves once the page has loaded and every picture in view is done: the time since the
# navigation began, in milliseconds.
SHOWN = """
const done = arguments[arguments.length - 1];
function ready() {
  if (document.readyState !== 'complete') return false;
  return Array.from(document.images).every(i => {
    const r = i.getBoundingClientRect();
    const inView = r.bottom > 0 && r.top < innerHeight && r.width > 0;
    return !inView || (i.complete && i.naturalWidth > 0);
  });
}
(function poll() { ready() ? done(performance.now()) : setTimeout(poll, 5); })();
"""


def load(driver, page):
    """Opens the page from the disk; the milliseconds until it showed what is in view."""
    driver.get("file://" + page)
    return driver.execute_async_script(SHOWN)


def seen(driver):
    return driver.execute_script("""
        const text = e => e ? e.textContent : null;
        return {
          title: document.title,
          heading: text(document.querySelector('h1')),
          names: Array.from(document.querySelectorAll('li.image h2')).map(h => h.textContent),
          folders: Array.from(document.querySelectorAll('.folders a')).map(
              a => [a.getAttribute('href'), text(a.querySelector('b')), text(a.querySelector('span'))]),
          up: Array.from(document.querySelectorAll('.trail a')).map(a => a.getAttribute('href')),
          pages: Array.from(document.querySelectorAll('nav.pages:first-of-type a')).map(a => a.getAttribute('href')),
          facts: Array.from(document.querySelectorAll('li.image')).map(li => Object.fromEntries(
              Array.from(li.querySelectorAll('dt')).map(dt => [dt.textContent, dt.nextElementSibling.textContent]))),
          links: Array.from(document.querySelectorAll('a[href]')).map(a => a.getAttribute('href'))
              .concat(Array.from(document.querySelectorAll('img[src]')).map(i => i.getAttribute('src'))),
          lazy: Array.from(document.querySelectorAll('li.image img')).every(i => i.loading === 'lazy'),
          resources: performance.getEntriesByType('resource').map(r => r.name),
          external: document.querySelectorAll('script[src], link[rel=stylesheet]').length,
        };""")


def overflow(driver):
    """What sticks out: the page wider than the window, a card's content wider than the card,
    a term of the facts broken over two lines."""
    return driver.execute_script("""
        const out = [];
        const root = document.documentElement;
        if (root.scrollWidth > root.clientWidth) out.push('page ' + root.scrollWidth + ' > ' + root.clientWidth);
        for (const e of document.querySelectorAll('li.image, .folders a, dialog[open] *')) {
          if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === 'visible')
            out.push(e.tagName + ' ' + (e.id || e.className) + ' ' + e.scrollWidth + ' > ' + e.clientWidth);
        }
        for (const dt of document.querySelectorAll('dt')) {
          const line = parseFloat(getComputedStyle(dt).lineHeight);
          if (dt.getBoundingClientRect().height > line * 1.5) out.push('dt broken: ' + dt.textContent);
        }
        return out.slice(0, 8);""")


def make_archive(scratch, sample):
    """The archive and the names a user expects on each page, by output folder."""
    archive = os.path.join(scratch, "archive")
    pixels = open(sample, "rb").read()[:31680]
    expected = {}

    def put(folder, name, data):
        os.makedirs(os.path.join(archive, folder), exist_ok=True)
        with open(os.path.join(archive, folder, name), "wb") as f:
            f.write(data)
        expected.setdefault(folder, []).append(name)

    # A night of ST-4 frames: a 12-frame run (natural order: 2 before 10), darks, a long one.
    for k in range(1, 13):
        put("1994-03-12/M51", f"M51-{k}.ST4", st4(pixels, f"M51 Whirlpool #{k}".encode(), 30000))
    for k in range(1, 4):
        put("1994-03-12/darks", f"D{k}.ST4", st4(pixels, b"dark", 30000))
    put("1994-03-12", "LONG.ST4", st4(pixels, b"S\x81d, 900 s", 90000))  # typed on DOS
    # A night of ST-6 files, and names and notes that must stay text.
    for k in range(1, 13):
        put("1994-03-13", f"M27-{k}.ST6", st6(40, 60, f"M27 #{k}".encode(), 11 + k, "03/13/94"))
    hostile = b"<img src=x onerror=\"document.title='pwned'\"> & </li></ul><b>bold"
    put("odd names", "a b#c?.ST6", st6(40, 60, hostile, 3))
    put("odd names", "caf\u00e9 100%.st6", st6(40, 60, "caf\u00e9".encode(), 4))
    put("odd names", "javascript:x.ST6", st6(40, 60, b"a name that reads as a scheme", 5))
    # A folder of 25 and one of 2000 frames (links to one file), for the load times.
    small = st6(64, 64, b"small", 7)
    for folder, count in (("small", 25), ("big", 2000)):
        os.makedirs(os.path.join(archive, folder))
        first = os.path.join(archive, folder, "F0001.ST6")
        open(first, "wb").write(small)
        expected[folder] = ["F0001.ST6"]
        for k in range(2, count + 1):
            os.link(first, os.path.join(archive, folder, f"F{k:04d}.ST6"))
            expected[folder].append(f"F{k:04d}.ST6")
    # Frame times: 1994-03-12 22:10 local onwards, a minute apart.
    base = time.mktime((1994, 3, 12, 22, 10, 0, 0, 0, -1))
    for k in range(1, 13):
        path = os.path.join(archive, "1994-03-12", "M51", f"M51-{k}.ST4")
        os.utime(path, (base + 60 * (k - 1), base + 60 * (k - 1)))
    return archive, expected


def crawl(driver, out):
    """Every folder reached from the top through the links of its pages: {folder: what its
    first page shows, with the names and facts of all its pages}."""
    from urllib.parse import unquote
    pages, queue = {}, ["."]
    while queue:
        folder = queue.pop()
        load(driver, os.path.join(out, folder, "index.html"))
        page = seen(driver)
        for more in page["pages"]:
            load(driver, os.path.join(out, folder, unquote(more)))
            other = seen(driver)
            page["names"] += other["names"]
            page["facts"] += other["facts"]
            page["links"] += other["links"]
        pages[folder] = page
        for href, _, _ in page["folders"]:
            check(href.endswith("/index.html"), f"a folder link to its page: {href}")
            queue.append(os.path.normpath(os.path.join(folder, unquote(href[:-len('/index.html')]))))
    return pages


def run(export, *args):
    return subprocess.run([export] + list(args), capture_output=True, text=True)


def main():
    pelkar, export, sample = sys.argv[1:4]
    shots = sys.argv[4] if len(sys.argv) > 4 else None
    for program in ("chromium", "chromedriver"):
        if not shutil.which(program):
            print(f"{program} not found: install chromium and chromium-driver "
                  "(bash tools/install-deps)")
            return 1
    with tempfile.TemporaryDirectory() as scratch:
        archive, expected = make_archive(scratch, sample)
        out = os.path.join(scratch, "exported")
        os.makedirs(os.path.join(out, "1994-03-13"))
        # A first run that stops after a few frames; the whole archive after it, into the
        # same -o without --skip-existing: the frames refused because their outputs exist are
        # on the pages all the same.
        first = run(export, "-o", os.path.join(out, "1994-03-13"),
                    *[os.path.join(archive, "1994-03-13", f"M27-{k}.ST6") for k in (1, 2)])
        check(first.returncode == 0, f"a first run: {first.stderr}")
        whole = run(export, "-r", "--index", "--date-from-file-time", "-o", out, archive)
        check(whole.returncode == 1 and "M27-1.fits exists" in whole.stderr,
              f"the frames done before are refused: {whole.stderr[-400:]}")
        check("2 failed" in whole.stderr, whole.stderr[-200:])
        check("note: 1 image has an exposure over 655.35 s, which the ST-6 header holds cut to "
              "16 bits" in whole.stderr, f"the 900 s frame's note: {whole.stderr[-600:]}")

        driver = browser(scratch)
        try:
            driver.set_window_size(1400, 900)
            pages = crawl(driver, out)
            check(set(pages) == {".", "1994-03-12", "1994-03-12/M51", "1994-03-12/darks",
                                 "1994-03-13", "odd names", "small", "big"},
                  f"the pages reached from the top: {sorted(pages)}")
            for folder, names in expected.items():
                page = pages.get(folder, {"names": []})
                natural = sorted(names, key=lambda n: [int(t) if t.isdigit() else t.lower()
                                                       for t in __import__('re').split(r'(\d+)', n)])
                check(page["names"] == natural,
                      f"{folder}: every image, in natural order: {page['names'][:6]}")
            top = pages["."]
            check(top["title"] == "exported" and top["up"] == [], f"the top page: {top['title']}")
            folders = {name: (href, text) for href, name, text in top["folders"]}
            check(folders.get("1994-03-12", ("", ""))[1] == "16 images, 1 h 30 min",
                  f"a night's count and total exposure: {folders.get('1994-03-12')}")
            m51 = pages["1994-03-12/M51"]
            check(m51["title"] == "exported / 1994-03-12 / M51", f"the path from the top: {m51['title']}")
            check(m51["up"] == ["../../index.html", "../index.html"], f"links up: {m51['up']}")
            # The file time is the end of the 300 s exposure: the date is its start.
            check(m51["facts"][0].get("Date") == "1994-03-12 22:05:00 local, file time",
                  f"the date of an ST-4 frame, from its file time: {m51['facts'][0]}")
            check(m51["facts"][1].get("Date") == "1994-03-12 22:06:00 local, file time",
                  f"{m51['facts'][1]}")
            check(m51["facts"][0].get("Scale") == "5.69 \u00d7 6.60 arcsec/px",
                  f"the image scale: {m51['facts'][0]}")
            check(m51["lazy"], "thumbnails load lazily")
            night = pages["1994-03-12"]
            long_frame = night["facts"][0] if night["facts"] else {}
            check(long_frame.get("Exposure") == "900 s", f"the trailer's own exposure: {long_frame}")
            check(long_frame.get("Note") == "S\u00fcd, 900 s", f"a DOS note in its characters: {long_frame}")
            odd = pages["odd names"]
            check(odd["title"] == "exported / odd names", f"the header's text ran as HTML: {odd['title']}")
            check(any(f.get("Note", "").startswith("<img src=x") for f in odd["facts"]),
                  "the hostile note shows as the text it is")
            for folder, page in pages.items():
                for url in page["links"]:
                    check(":" not in url and not url.startswith("/"), f"{folder}: not relative: {url}")
                check(all(r.startswith("file://" + out + "/") for r in page["resources"]),
                      f"{folder}: loaded from elsewhere: {page['resources'][:3]}")
                check(page["external"] == 0, f"{folder}: a script or style from a file")

            # The viewer: an integer zoom with crisp pixels, arrows and buttons, Escape back.
            load(driver, os.path.join(out, "1994-03-12", "M51", "index.html"))
            driver.find_element("css selector", "li.image a.thumb").click()
            state = viewer_state(driver)
            check(state["open"] and state["at"] == "0", f"a thumbnail opens the viewer: {state}")
            check(state["zoom"] >= 2 and state["width"] == state["natural"] * state["zoom"],
                  f"enlarged by a whole factor: {state}")
            check(state["rendering"] == "pixelated", f"crisp pixels: {state['rendering']}")
            check(state["name"] == "M51-1.ST4", state["name"])
            from selenium.webdriver.common.keys import Keys
            from selenium.webdriver.common.action_chains import ActionChains
            ActionChains(driver).send_keys(Keys.ARROW_RIGHT).send_keys(Keys.ARROW_RIGHT).perform()
            state = viewer_state(driver)
            check(state["at"] == "2" and state["name"] == "M51-3.ST4", f"the right arrow: {state}")
            ActionChains(driver).send_keys(Keys.ARROW_LEFT).perform()
            check(viewer_state(driver)["name"] == "M51-2.ST4", "the left arrow")
            check(not overflow(driver), f"the viewer at 1400 px: {overflow(driver)}")
            if shots:
                time.sleep(0.2)  # the picture painted: only for the screenshot
                driver.save_screenshot(os.path.join(shots, "browser-viewer.png"))
            ActionChains(driver).send_keys(Keys.ESCAPE).perform()
            state = settled(driver, lambda v: not v["open"] and v["focus"] == "M51-2.png")
            check(not state["open"] and state["focus"] == "M51-2.png",
                  f"Escape goes back to the grid, to the image shown: {state}")

            # A phone: the buttons move the viewer; nothing sticks out anywhere.
            driver.set_window_size(390, 844)
            for folder in pages:
                load(driver, os.path.join(out, folder, "index.html"))
                check(not overflow(driver), f"{folder} at 390 px: {overflow(driver)}")
            load(driver, os.path.join(out, "1994-03-12", "M51", "index.html"))
            driver.find_element("css selector", "li.image a.thumb").click()
            driver.find_element("id", "v-next").click()
            state = viewer_state(driver)
            check(state["at"] == "1" and state["buttons"], f"the Next button on a phone: {state}")
            check(not overflow(driver), f"the viewer at 390 px: {overflow(driver)}")
            driver.find_element("id", "v-close").click()
            driver.set_window_size(1400, 900)
            # In a folder of several pages the viewer goes on to the next page's first image.
            load(driver, os.path.join(out, "big", "index.html"))
            driver.execute_script("Array.from(document.querySelectorAll('a.thumb')).pop().click()")
            check(viewer_state(driver)["name"] == "F0050.ST6", "the last card of the first page")
            ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
            from selenium.webdriver.support.ui import WebDriverWait
            WebDriverWait(driver, 60).until(lambda d: d.current_url.endswith("index-2.html#first")
                                            and d.execute_script("return document.readyState") == "complete")
            state = viewer_state(driver)
            check(state["open"] and state["name"] == "F0051.ST6", f"the next page's first: {state}")
            for folder in pages:
                load(driver, os.path.join(out, folder, "index.html"))
                check(not overflow(driver), f"{folder} at 1400 px: {overflow(driver)}")

            # 2000 images against 25, on the same run: loads taken in turn, and of each page the
            # quickest, the one least disturbed by whatever else the machine runs meanwhile.
            timed = {folder: os.path.join(out, folder, "index.html") for folder in ("small", "big")}
            samples = {folder: [] for folder in timed}
            for page in timed.values():
                load(driver, page)
            for _ in range(9):
                for folder, page in timed.items():
                    samples[folder].append(load(driver, page))
            times = {folder: min(taken) for folder, taken in samples.items()}
            print("load times in ms: " + "; ".join(
                f"{folder} " + " ".join(f"{t:.0f}" for t in taken) for folder, taken in samples.items()))
            print(f"page of 25 images: {os.path.getsize(os.path.join(out, 'small', 'index.html'))} "
                  f"bytes, {times['small']:.0f} ms; of 2000: "
                  f"{os.path.getsize(os.path.join(out, 'big', 'index.html'))} bytes, {times['big']:.0f} ms")
            check(times["big"] <= 2 * times["small"],
                  f"the page of 2000 loads in {times['big']:.0f} ms, more than twice "
                  f"{times['small']:.0f} ms")
            if shots:
                load(driver, os.path.join(out, "index.html"))
                driver.save_screenshot(os.path.join(shots, "browser-top.png"))
                load(driver, os.path.join(out, "1994-03-12", "M51", "index.html"))
                driver.save_screenshot(os.path.join(shots, "browser-folder.png"))
        finally:
            driver.quit()

        # Reruns: with --skip-existing nothing changes; another archive into the same -o adds
        # its folder to the top page and keeps the others.
        page = os.path.join(out, "index.html")
        before = {f: os.stat(os.path.join(out, f, "index.html")).st_mtime_ns for f in pages}
        again = run(export, "-r", "--index", "--skip-existing", "--date-from-file-time", "-o", out, archive)
        check(again.returncode == 0 and again.stderr.endswith(" 0 converted, 2056 skipped, 0 failed\n"),
              f"the rerun: {again.stderr[-300:]}")
        after = {f: os.stat(os.path.join(out, f, "index.html")).st_mtime_ns for f in pages}
        check(before == after, "a rerun leaves every page as it is")
        other = os.path.join(scratch, "other")
        os.makedirs(os.path.join(other, "1994-04-02"))
        with open(os.path.join(other, "1994-04-02", "M101.ST6"), "wb") as f:
            f.write(st6(40, 60, b"M101", 9))
        added = run(export, "-r", "--index", "-o", out, other)
        check(added.returncode == 0, f"another archive into the same -o: {added.stderr}")
        top = open(page, encoding="utf-8").read()
        for folder in ("1994-03-12", "1994-03-13", "odd%20names", "small", "big", "1994-04-02"):
            check(f'href="{folder}/index.html"' in top, f"the top page keeps and adds {folder}")
        check("2057 images" in top, "the top page counts every image below it")
        sub = os.path.join(out, "1994-03-13", "index.html")
        os.unlink(os.path.join(out, "1994-03-13", "M27-5.fits"))
        os.unlink(os.path.join(out, "1994-03-13", "M27-5.png"))
        with open(os.path.join(out, "small", "index.html"), "w") as f:
            f.write("<p>someone's own page</p>")
        rerun = run(export, "-r", "--index", "-o", out, archive)
        check(rerun.returncode == 1 and "is not an index page of pelkar-export" in rerun.stderr,
              f"another page is not replaced: {rerun.stderr[-300:]}")
        check(open(os.path.join(out, "small", "index.html")).read() == "<p>someone's own page</p>",
              "another page is kept")
        sub_page = open(sub, encoding="utf-8").read()
        check(all(f"<h2>M27-{k}.ST6</h2>" in sub_page for k in range(1, 13)),
              "a rerun refused for existing outputs lists them all, the one made anew too")
        left = [n for d, _, files in os.walk(out) for n in files + [os.path.basename(d)] if n.startswith(".")]
        check(not left, f"temporaries left: {left[:5]}")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("archive pages: every check passed")
    return 0


def settled(driver, condition):
    """The viewer's state once the condition holds (its close event comes after the key), or
    as it is a minute on."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(driver, 60, poll_frequency=0.02).until(lambda d: condition(viewer_state(d)))
    except TimeoutException:
        pass
    return viewer_state(driver)


def viewer_state(driver):
    return driver.execute_script("""
        const v = document.getElementById('viewer'), img = document.getElementById('v-img');
        const next = document.getElementById('v-next'), prev = document.getElementById('v-prev');
        const visible = b => { const r = b.getBoundingClientRect();
                               return r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };
        return {
          open: v.open, at: v.dataset.at, zoom: +v.dataset.zoom,
          name: document.getElementById('v-name').textContent,
          width: parseFloat(img.style.width), natural: img.naturalWidth,
          rendering: getComputedStyle(img).imageRendering,
          buttons: visible(next) && visible(prev),
          focus: document.activeElement && document.activeElement.getAttribute('href'),
        };""")


if __name__ == "__main__":
    sys.exit(main())
