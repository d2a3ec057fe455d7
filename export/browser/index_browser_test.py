#!/usr/bin/python3
"""The archive's pages in a real browser: headless Chromium, driven through chromedriver, opens
the pages from the disk (no network; a loopback server only for the dense grid's setting).

    index_browser_test.py [--group GROUP --fixture FOLDER] PELKAR PELKAR_EXPORT SAMPLE_ST4
                          ALBUM_FIXTURE [SCREENSHOT_FOLDER]

An archive of nights, targets and odd names (ST-4 frames converted by pelkar's own steps, ST-6
files, notes typed on DOS, darks typed by an earlier run, a folder of 2000 frames) is exported
with --index into -o. The top page must reach every image through its links (each folder with
its cover picture, types and lights' exposure), each page list its images in natural order
with their dates and image scale; the viewer: a whole zoom in screen pixels with crisp pixels,
the arrow keys, Home, End, + - 0 and the buttons, an address per frame that follows the frame
and opens it, Back and Escape back to the grid, b blinking the frame with the one before it
(on the page before at a page's first) in the same place; on a phone (390 x 844 at a device
pixel ratio of 3, and 360 px) the frame at least 80 % of the width, the controls on one row, a
swipe of touch events moving it, a pinch still zooming; no word broken at 360-400 px, nothing
overflowing at 390 and 1400 px; the dense grid remembered; the catalogue filtered and sorted,
its links to each frame, a plain table with scripts off; nothing loaded from elsewhere. The page
of 2000 images loads in no more than twice the time of the page of 25, and the catalogue of
20 000 images (pages that ALBUM_FIXTURE makes by the page model alone, converting nothing)
loads and answers a filter within 2 s (the quickest of several loads). Reruns into the same -o
never shrink a page. With a folder given, screenshots are saved there (docs/ holds them).

The checks come in groups, each in a browser of its own over one export: "export" makes the
archive and exports it into FOLDER, the groups of the browser read it side by side, and
"reruns" (which adds to it) comes last. Without --group every group runs in turn over a
temporary folder.
"""
import argparse
import collections
import functools
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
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


def said(process, what, pattern, seconds=120):
    """The first match of pattern (bytes, one group) in what the child process writes on its
    standard output, read as it comes; what it wrote when it ends or the time passes first."""
    deadline = time.monotonic() + seconds
    heard = b""
    while not re.search(pattern, heard):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            raise RuntimeError(f"{what} said nothing more in {seconds} s; it wrote: {heard!r}")
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError(f"{what} ended ({process.wait()}); it wrote: {heard!r}")
        heard += chunk
    return re.search(pattern, heard).group(1).decode()


def drain(stream):
    while os.read(stream.fileno(), 4096):
        pass


def browser(scratch):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    class OwnPort(Service):
        """chromedriver on a port it takes itself, ready once it says so: a port found free
        beforehand may be taken by another run meanwhile, and a count of tries to connect
        is no deadline."""

        def start(self):
            self.process = subprocess.Popen([self.path, "--port=0"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE)
            try:
                self.port = int(said(self.process, "chromedriver", rb"started successfully on port (\d+)"))
            except RuntimeError:
                self.process.kill()
                self.process.wait()
                raise
            # Read on to its end, so that it never waits on a full pipe.
            threading.Thread(target=drain, args=(self.process.stdout,), daemon=True).start()

        def stop(self):
            if getattr(self, "process", None) and self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    print("chromedriver still running a minute after it was asked to end")
                    self.process.kill()
                    self.process.wait()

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
    driver = webdriver.Chrome(service=OwnPort(shutil.which("chromedriver")), options=options)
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
    """Opens the page from the disk (or its address); the milliseconds until it showed what
    is in view."""
    driver.get(page if page.startswith("http://") else "file://" + page)
    return driver.execute_async_script(SHOWN)


def phone(driver, width, height):
    """The window as a phone's: CSS pixels at a device pixel ratio of 3, touch events."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 3, "mobile": True})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})


def touch(driver, *moves):
    """One gesture: each move a list of (x, y) of the fingers down, the last lifting them."""
    for k, points in enumerate(moves):
        kind = "touchStart" if k == 0 else "touchMove"
        driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": [
            {"x": x, "y": y, "id": finger} for finger, (x, y) in enumerate(points)]})
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})


def wait_for(driver, what, condition, seen):
    """Polls until condition(driver) holds, for a minute at most; then says what it saw."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(driver, 60, poll_frequency=0.02).until(condition)
        return True
    except TimeoutException:
        return check(False, f"{what} within a minute; seen: {seen(driver)}")


def screenshot(driver, path):
    """Once the pictures loaded are decoded and a frame painted after that."""
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const loaded = Array.from(document.images).filter(i => i.complete && i.naturalWidth > 0);
        Promise.all(loaded.map(i => i.decode().catch(() => {})))
            .then(() => requestAnimationFrame(() => requestAnimationFrame(done)));""")
    driver.save_screenshot(path)


def keys(driver, *pressed):
    from selenium.webdriver.common.action_chains import ActionChains
    chain = ActionChains(driver)
    for key in pressed:
        chain.send_keys(key)
    chain.perform()


def seen(driver):
    return driver.execute_script("""
        const text = e => e ? e.textContent : null;
        return {
          title: document.title,
          heading: text(document.querySelector('h1')),
          names: Array.from(document.querySelectorAll('li.image h2')).map(h => h.textContent),
          ids: Array.from(document.querySelectorAll('li.image')).map(li => li.id),
          folders: Array.from(document.querySelectorAll('.folders a')).map(a => [
              a.getAttribute('href'), text(a.querySelector('b')),
              Array.from(a.querySelectorAll('span span')).map(s => s.textContent),
              a.querySelector('img') && [a.querySelector('img').getAttribute('src'),
                                         a.querySelector('img').naturalWidth]]),
          sums: Array.from(document.querySelectorAll('header .sum')).map(p => p.textContent),
          up: Array.from(document.querySelectorAll('.trail a')).map(a => a.getAttribute('href')),
          next: (document.querySelector('nav.pages a[rel=next]') || {getAttribute: () => null}).getAttribute('href'),
          pageLinks: document.querySelectorAll('nav.pages')[0] ? document.querySelectorAll('nav.pages')[0].querySelectorAll('a, span[aria-current]').length : 0,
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


def broken_words(driver):
    """The words (letters and digits, with the dashes, dots and colons of dates, times and file
    names) shown over two lines though their card (a folder card's text, a header, a bar) had
    room for them whole; those in a run of text without blanks wider than the card must break
    somewhere, and do not count."""
    return driver.execute_script("""
        const out = [];
        const roots = document.querySelectorAll('header, li.image, .folders a > span, nav.pages, .filters, dialog[open] .bar, dialog[open] .facts');
        const measure = (node, from, to) => {
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, to);
          const rects = Array.from(range.getClientRects()).filter(r => r.width > 0);
          const tops = rects.map(r => r.top).sort((a, b) => a - b);
          const lines = 1 + tops.filter((top, k) => k > 0 && top - tops[k - 1] > rects[0].height / 2).length;
          return [lines, rects.reduce((sum, r) => sum + r.width, 0)];
        };
        for (const root of roots) {
          const s = getComputedStyle(root);
          const room = root.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
          const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let node; (node = walk.nextNode());) {
            if (!node.parentElement.getClientRects().length) continue;  // not shown
            for (const run of node.textContent.matchAll(/\\S+/g)) {
              if (measure(node, run.index, run.index + run[0].length)[1] > room + 1) continue;
              for (const word of run[0].matchAll(/[\\p{L}\\p{N}][\\p{L}\\p{N}.:-]*/gu)) {
                const at = run.index + word.index;
                const [lines, width] = measure(node, at, at + word[0].length);
                if (lines > 1) out.push(word[0] + ' (' + Math.round(width) + ' of ' + Math.round(room) + ' px)');
              }
            }
          }
        }
        return out.slice(0, 8);""")


def viewer_state(driver):
    """What the viewer shows; None on a page without it (one that a link leaves)."""
    return driver.execute_script("""
        const v = document.getElementById('viewer'), img = document.getElementById('v-img');
        if (!v || !img) return null;
        const other = document.getElementById('v-other');
        const next = document.getElementById('v-next'), prev = document.getElementById('v-prev');
        const visible = b => { const r = b.getBoundingClientRect();
                               return r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };
        const controls = Array.from(v.querySelectorAll('.controls > *')).map(c => c.getBoundingClientRect());
        const box = p => { const r = p.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
        return {
          open: v.open, at: v.dataset.at, zoom: +v.dataset.zoom, ratio: devicePixelRatio,
          name: document.getElementById('v-name').textContent,
          width: img.getBoundingClientRect().width, natural: img.naturalWidth, src: img.currentSrc,
          box: box(img), otherBox: box(other), otherNatural: other.naturalWidth,
          otherShown: !other.hidden, shown: v.dataset.shown || null,
          blink: document.getElementById('v-blink').getAttribute('aria-pressed'),
          status: document.getElementById('v-status').textContent,
          rendering: getComputedStyle(img).imageRendering,
          buttons: visible(next) && visible(prev),
          oneRow: Math.max(...controls.map(c => c.top)) < Math.min(...controls.map(c => c.bottom)) &&
                  controls.every(c => c.left >= 0 && c.right <= innerWidth),
          focus: document.activeElement && document.activeElement.getAttribute('href'),
          active: document.activeElement && document.activeElement.id,
          hash: location.hash, page: location.pathname.split('/').pop(), history: history.length,
          scale: visualViewport.scale, innerWidth,
        };""")


def settled(driver, condition):
    """The viewer's state once the condition holds (its events come after the key, a link's
    page after the click), or as it is a minute on."""
    wait_for(driver, "the viewer", lambda d: (lambda v: v is not None and condition(v))(viewer_state(d)),
             viewer_state)
    return viewer_state(driver) or collections.defaultdict(lambda: None)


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
    """Every folder reached from the top through the links of its pages (the next page's
    link from each page): {folder: what its first page shows, with the names and facts of all
    its pages}."""
    from urllib.parse import unquote
    pages, queue = {}, ["."]
    while queue:
        folder = queue.pop()
        load(driver, os.path.join(out, folder, "index.html"))
        page = seen(driver)
        more = page["next"]
        while more:
            load(driver, os.path.join(out, folder, unquote(more)))
            other = seen(driver)
            for key in ("names", "ids", "facts", "links"):
                page[key] += other[key]
            more = other["next"]
        pages[folder] = page
        for href, _, _, _ in page["folders"]:
            check(href.endswith("/index.html"), f"a folder link to its page: {href}")
            queue.append(os.path.normpath(os.path.join(folder, unquote(href[:-len('/index.html')]))))
    return pages


def natural(names):
    return sorted(names, key=lambda n: [int(t) if t.isdigit() else t.lower() for t in re.split(r'(\d+)', n)])


def check_pages(pages, expected, out):
    check(set(pages) == {".", "1994-03-12", "1994-03-12/M51", "1994-03-12/darks",
                         "1994-03-13", "odd names", "small", "big"},
          f"the pages reached from the top: {sorted(pages)}")
    for folder, names in expected.items():
        page = pages.get(folder, {"names": []})
        check(page["names"] == natural(names),
              f"{folder}: every image, in natural order: {page['names'][:6]}")
    top = pages["."]
    check(top["title"] == "exported" and top["up"] == [], f"the top page: {top['title']}")
    folders = {name: (href, lines, cover) for href, name, lines, cover in top["folders"]}
    night = folders.get("1994-03-12", ("", [], None))
    # The darks (typed by their first run) apart from the lights' exposure; a light as cover.
    check(night[1][:2] == ["16 images, 1 h 15 min of lights", "3 darks, 13 without a type"],
          f"a night's count, types and lights' exposure: {night}")
    check(night[2] and night[2][0] == "1994-03-12/LONG.png" and night[2][1] > 0,
          f"a night's cover, one of its lights: {night[2]}")
    check(folders.get("big", ("", [""], None))[1][0] == "2000 images, 6 h 57 min of lights",
          f"{folders.get('big')}")
    m51 = pages["1994-03-12/M51"]
    check(m51["title"] == "exported / 1994-03-12 / M51", f"the path from the top: {m51['title']}")
    check(m51["up"] == ["../../index.html", "../index.html"], f"links up: {m51['up']}")
    check(m51["ids"][:2] == ["M51-1", "M51-2"], f"each card its address: {m51['ids'][:2]}")
    # The file time is the end of the 300 s exposure: the date is its start.
    check(m51["facts"][0].get("Date") == "1994-03-12 22:05:00 local, file time",
          f"the date of an ST-4 frame, from its file time: {m51['facts'][0]}")
    check(m51["facts"][1].get("Date") == "1994-03-12 22:06:00 local, file time", f"{m51['facts'][1]}")
    check(m51["facts"][0].get("Scale") == "5.69 \u00d7 6.60 arcsec/px", f"the image scale: {m51['facts'][0]}")
    check("Levels" not in m51["facts"][0] and "Saved display range" in m51["facts"][0],
          f"the header's levels named for what they are: {m51['facts'][0]}")
    check(m51["lazy"], "thumbnails load lazily")
    long_frame = pages["1994-03-12"]["facts"][0] if pages["1994-03-12"]["facts"] else {}
    check(long_frame.get("Exposure") == "900 s", f"the trailer's own exposure: {long_frame}")
    check(long_frame.get("Note") == "S\u00fcd, 900 s", f"a DOS note in its characters: {long_frame}")
    check(pages["1994-03-12/darks"]["facts"][0].get("Type") == "DARK", "a dark's type from its header")
    odd = pages["odd names"]
    check(odd["title"] == "exported / odd names", f"the header's text ran as HTML: {odd['title']}")
    check(any(f.get("Note", "").startswith("<img src=x") for f in odd["facts"]),
          "the hostile note shows as the text it is")
    check(pages["big"]["pageLinks"] <= 6, f"a compact list of a folder's 40 pages: {pages['big']['pageLinks']}")
    for folder, page in pages.items():
        for url in page["links"]:
            check(":" not in url and not url.startswith("/"), f"{folder}: not relative: {url}")
        check(all(r.startswith("file://" + out + "/") for r in page["resources"]),
              f"{folder}: loaded from elsewhere: {page['resources'][:3]}")
        check(page["external"] == 0, f"{folder}: a script or style from a file")


def check_viewer(driver, out, shots):
    """On a desktop: the zoom, the keys, the addresses, Back and Escape."""
    from selenium.webdriver.common.keys import Keys
    m51 = os.path.join(out, "1994-03-12", "M51", "index.html")
    load(driver, m51)
    driver.find_element("css selector", "li.image a.thumb").click()
    state = settled(driver, lambda v: v["open"] and v["hash"] == "#M51-1")
    check(state["open"] and state["at"] == "0" and state["hash"] == "#M51-1",
          f"a thumbnail opens the viewer at the frame's address: {state}")
    fit = state["zoom"]
    check(fit >= 2 and state["width"] * state["ratio"] == state["natural"] * fit,
          f"enlarged by a whole factor: {state}")
    check(state["rendering"] == "pixelated", f"crisp pixels: {state['rendering']}")
    check(state["name"] == "M51-1.ST4", state["name"])
    keys(driver, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
    state = viewer_state(driver)
    check(state["at"] == "2" and state["name"] == "M51-3.ST4", f"the right arrow: {state}")
    state = settled(driver, lambda v: v["hash"] == "#M51-3")
    check(state["hash"] == "#M51-3" and state["history"] == viewer_state(driver)["history"],
          f"the address follows the frame: {state}")
    keys(driver, Keys.ARROW_LEFT)
    check(viewer_state(driver)["name"] == "M51-2.ST4", "the left arrow")
    for button, name in (("v-next", "M51-3.ST4"), ("v-next", "M51-4.ST4"), ("v-prev", "M51-3.ST4")):
        driver.find_element("id", button).click()
        state = settled(driver, lambda v: v["hash"] == "#" + name[:-4])
        check(state["name"] == name and state["active"] == button, f"{button}: {name}, the focus kept: {state}")
    keys(driver, Keys.ARROW_LEFT)
    for pressed, zoom in (("+", fit + 1), ("+", fit + 2), ("-", fit + 1), ("0", fit)):
        keys(driver, pressed)
        state = viewer_state(driver)
        check(state["zoom"] == zoom and state["width"] == state["natural"] * zoom,
              f"{pressed}: a zoom of {zoom}: {state}")
    keys(driver, Keys.END)
    check(viewer_state(driver)["name"] == "M51-12.ST4", "End: the last frame")
    keys(driver, Keys.HOME)
    check(viewer_state(driver)["name"] == "M51-1.ST4", "Home: the first frame")
    keys(driver, Keys.ARROW_RIGHT)
    check(not overflow(driver), f"the viewer at 1400 px: {overflow(driver)}")
    if shots:
        screenshot(driver, os.path.join(shots, "browser-viewer.png"))
    keys(driver, Keys.ESCAPE)
    state = settled(driver, lambda v: not v["open"] and v["focus"] == "M51-2.png" and not v["hash"])
    check(not state["open"] and state["focus"] == "M51-2.png" and not state["hash"],
          f"Escape goes back to the grid, to the image shown, the address too: {state}")

    # Back closes the viewer and stays on the page; a frame's address opens the viewer on it.
    driver.find_element("css selector", "li.image a.thumb").click()
    settled(driver, lambda v: v["open"] and v["hash"] == "#M51-1")
    keys(driver, Keys.ARROW_RIGHT)
    settled(driver, lambda v: v["hash"] == "#M51-2")
    driver.back()
    state = settled(driver, lambda v: not v["open"])
    check(not state["open"] and state["page"] == "index.html" and not state["hash"]
          and driver.title == "exported / 1994-03-12 / M51", f"Back closes the viewer: {state}")
    load(driver, os.path.join(out, "index.html"))
    load(driver, m51 + "#M51-3")
    state = viewer_state(driver)
    check(state["open"] and state["name"] == "M51-3.ST4", f"the address of a frame opens it: {state}")
    keys(driver, Keys.ESCAPE)
    state = settled(driver, lambda v: not v["open"] and not v["hash"])
    check(not state["open"] and not state["hash"] and state["page"] == "index.html",
          f"closed, the address is the page's again: {state}")

    # In a folder of several pages: on to the next page's first, End to the folder's last.
    big = os.path.join(out, "big")
    load(driver, os.path.join(big, "index.html"))
    driver.execute_script("Array.from(document.querySelectorAll('a.thumb')).pop().click()")
    state = settled(driver, lambda v: v["open"] and v["hash"] == "#F0050")
    check(state["name"] == "F0050.ST6", f"the last card of the first page: {state}")
    keys(driver, Keys.ARROW_RIGHT)
    state = settled(driver, lambda v: v["page"] == "index-2.html" and v["open"])
    check(state["open"] and state["name"] == "F0051.ST6" and state["hash"] == "#F0051",
          f"the next page's first: {state}")
    keys(driver, Keys.END)
    state = settled(driver, lambda v: v["page"] == "index-40.html" and v["open"])
    check(state["name"] == "F2000.ST6", f"End: the folder's last, on its last page: {state}")
    keys(driver, Keys.HOME)
    state = settled(driver, lambda v: v["page"] == "index.html" and v["open"])
    check(state["name"] == "F0001.ST6", f"Home: the folder's first: {state}")


BLINKS = """
window.blinks = [];
const img = document.getElementById('v-img'), other = document.getElementById('v-other');
const note = () => {
  const up = !other.hidden && getComputedStyle(other).visibility === 'visible';
  const shown = (up ? other : img).getAttribute('src');
  const last = blinks[blinks.length - 1];
  if (!last || last[1] !== shown) blinks.push([performance.now(), shown]);
};
new MutationObserver(note).observe(other, {attributes: true});
"""


def blinked(driver, what, pair, changes):
    """The pictures shown by turns once b is pressed: the two files alternating, seen changes
    times (within a minute), about twice a second, in the same place at the same zoom."""
    driver.execute_script(BLINKS)
    keys(driver, "b")
    wait_for(driver, f"{what}: {changes} changes of the picture shown",
             lambda d: len(d.execute_script("return blinks")) >= changes,
             lambda d: d.execute_script("return blinks"))
    blinks = driver.execute_script("return blinks")
    check({name for _, name in blinks} == set(pair), f"{what}: the two files by turns: {blinks}")
    gaps = sorted(b[0] - a[0] for a, b in zip(blinks, blinks[1:]))
    check(gaps and 300 <= gaps[len(gaps) // 2] <= 3000, f"{what}: about twice a second: {gaps}")
    # The other picture is placed once decoded, which a busy machine may leave for later.
    def placed(v):
        return (v["box"][:2] == v["otherBox"][:2] and v["otherNatural"] > 0
                and v["otherBox"][2] * v["ratio"] == v["otherNatural"] * v["zoom"])
    state = settled(driver, placed)
    check(placed(state), f"{what}: the same place, the same zoom: {state}")
    keys(driver, "b")
    state = viewer_state(driver)
    check(not state["otherShown"] and state["shown"] is None and state["blink"] == "false",
          f"{what}: b again ends it: {state}")


def check_blink(driver, out):
    load(driver, os.path.join(out, "index.html"))
    load(driver, os.path.join(out, "1994-03-12", "M51", "index.html#M51-3"))
    blinked(driver, "M51-3 with M51-2", ("M51-3.png", "M51-2.png"), 5)
    load(driver, os.path.join(out, "big", "index-2.html#F0051"))
    blinked(driver, "a page's first with the page before's last", ("F0051.png", "F0050.png"), 3)
    load(driver, os.path.join(out, "big", "index.html#F0001"))
    keys(driver, "b")
    state = viewer_state(driver)
    check(not state["otherShown"] and "No image before" in state["status"],
          f"the first frame has none to blink with: {state}")


def check_phone(driver, out, shots):
    """390 x 844 at a device pixel ratio of 3, and 360 px: the frame's width, one row of
    controls, a swipe, Back, a pinch."""
    m51 = os.path.join(out, "1994-03-12", "M51", "index.html")
    phone(driver, 390, 844)
    load(driver, m51)
    meta = driver.execute_script("return document.querySelector('meta[name=viewport]').content")
    check("user-scalable" not in meta and "maximum-scale" not in meta, f"pinch-zoom left on: {meta}")
    driver.execute_script("document.querySelector('li.image a.thumb').click()")
    state = settled(driver, lambda v: v["open"] and v["natural"] > 0 and v["width"] > 0)
    check(state["ratio"] == 3 and state["width"] >= 0.8 * 390 and
          abs(state["width"] * 3 - state["natural"] * state["zoom"]) < 0.5,
          f"the frame fills 80 % of a phone's width, a whole zoom in device pixels: {state}")
    check(state["oneRow"], f"the controls on one row at 390 px: {state}")
    check(not overflow(driver) and not broken_words(driver),
          f"the viewer at 390 px: {overflow(driver)} {broken_words(driver)}")
    if shots:
        screenshot(driver, os.path.join(shots, "browser-phone.png"))
    length = state["history"]
    y = state["box"][1] + state["box"][3] / 2
    touch(driver, [(320, y)], [(220, y + 5)], [(60, y + 10)])
    state = settled(driver, lambda v: v["at"] == "1" and v["hash"] == "#M51-2")
    check(state["at"] == "1" and state["hash"] == "#M51-2" and state["history"] == length,
          f"a swipe to the left: the next frame: {state}")
    touch(driver, [(60, y)], [(200, y)], [(330, y)])
    state = settled(driver, lambda v: v["at"] == "0")
    check(state["at"] == "0" and state["page"] == "index.html", f"a swipe to the right: the one before: {state}")
    touch(driver, [(150, y), (200, y)], [(100, y - 50), (250, y + 50)], [(40, y - 120), (330, y + 120)])
    wait_for(driver, "a pinch zooms the page", lambda d: viewer_state(d)["scale"] > 1.2, viewer_state)
    state = viewer_state(driver)
    check(state["at"] == "0", f"a pinch is no swipe: {state}")
    driver.back()
    state = settled(driver, lambda v: not v["open"])
    check(not state["open"] and state["page"] == "index.html" and not state["hash"],
          f"Back closes the viewer on a phone: {state}")
    phone(driver, 360, 780)
    load(driver, m51 + "#M51-4")
    state = settled(driver, lambda v: v["open"] and v["natural"] > 0)
    check(state["oneRow"] and state["width"] >= 0.8 * 360, f"the controls on one row at 360 px: {state}")
    check(not overflow(driver), f"the viewer at 360 px: {overflow(driver)}")


def check_narrow(driver, out, pages):
    """Nothing overflows, and no word is broken, at 360 to 400 px."""
    for width in (360, 375, 390, 400):
        phone(driver, width, 800)
        for folder in list(pages) + ["catalogue"]:
            page = "catalogue.html" if folder == "catalogue" else os.path.join(folder, "index.html")
            load(driver, os.path.join(out, page))
            check(not overflow(driver), f"{folder} at {width} px: {overflow(driver)}")
            check(not broken_words(driver), f"{folder} at {width} px, words broken: {broken_words(driver)}")


class Quietly(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


def check_dense(driver, out):
    """The switch to pictures alone, remembered from page to page: the pages served over a
    loopback port for this. Chromium's storage for pages opened from file: URLs, on a busy
    machine, now and then gives the pages opened next what it held before a setting, for a
    minute and more (seen: 2 of 100 settings, and 4 of 150 in a second tab; none of 500 over
    HTTP)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quietly, directory=out))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        served = f"http://127.0.0.1:{server.server_address[1]}/"
        m51, other = served + "1994-03-12/M51/index.html", served + "1994-03-13/index.html"
        columns = """const cards = Array.from(document.querySelectorAll('li.image'));
                     return [cards.filter(c => c.offsetTop === cards[0].offsetTop).length,
                             document.body.classList.contains('dense'),
                             document.getElementById('dense').getAttribute('aria-pressed'),
                             cards[0].querySelector('h2').getClientRects().length];"""
        load(driver, m51)
        before = driver.execute_script(columns)
        driver.find_element("id", "dense").click()
        dense = driver.execute_script(columns)
        check(dense[0] > before[0] and dense[1:] == [True, "true", 0],
              f"a dense grid of pictures alone: {before} then {dense}")
        # The setting reaches the browser's storage in its own time: each poll opens the page anew.
        wait_for(driver, "the dense grid remembered on another page",
                 lambda d: load(d, other) and d.execute_script(columns)[1:3] == [True, "true"],
                 lambda d: d.execute_script(columns))
        driver.find_element("id", "dense").click()
        wait_for(driver, "and the grid as it was, once switched off",
                 lambda d: load(d, m51) and d.execute_script(columns) == before,
                 lambda d: d.execute_script(columns))
    finally:
        server.shutdown()
        server.server_close()


FILTER = """
const done = arguments[arguments.length - 1];
const start = performance.now();
for (const [id, value] of Object.entries(arguments[0])) document.getElementById(id).value = value;
document.getElementById('filters').dispatchEvent(new Event('input'));
document.body.offsetHeight;
requestAnimationFrame(() => setTimeout(() => done([performance.now() - start,
    +document.querySelector('#table table').dataset.shown,
    Array.from(document.querySelectorAll('#table tbody tr')).map(r => [r.cells[0].textContent,
        r.cells[5].textContent, r.cells[0].querySelector('a').getAttribute('href')])])));
"""
NO_FILTER = {"f-type": "", "f-object": "", "f-from": "", "f-to": "", "f-min": "", "f-max": ""}


def filtered(driver, **values):
    return driver.execute_async_script(FILTER, dict(NO_FILTER, **{k.replace("_", "-"): v for k, v in values.items()}))


def check_catalogue(driver, out, expected):
    """The filters and the sorting, the links to the frames."""
    load(driver, os.path.join(out, "index.html"))
    driver.find_element("link text", "Catalogue of every image").click()
    wait_for(driver, "the catalogue opened by its link",
             lambda d: d.execute_script("return location.pathname").endswith("/catalogue.html"),
             lambda d: d.current_url)
    driver.execute_async_script(LOADED)
    _, count, rows = filtered(driver)
    everything = sum(len(names) for names in expected.values())
    check(count == everything and rows[0][0] == "LONG.ST4", f"every image: {count}, {rows[:2]}")
    cases = [
        ({"f_type": "DARK"}, ["D1.ST4", "D2.ST4", "D3.ST4"]),
        ({"f_object": "m51"}, [f"M51-{k}.ST4" for k in range(1, 13)]),
        ({"f_from": "1994-03-13", "f_to": "1994-03-13"}, [f"M27-{k}.ST6" for k in range(1, 13)]),
        ({"f_min": "500", "f_max": "1000"}, ["LONG.ST4"]),
        ({"f_type": "DARK", "f_min": "301"}, []),
    ]
    for values, names in cases:
        _, count, rows = filtered(driver, **values)
        check(count == len(names) and [r[0] for r in rows] == names, f"filtered by {values}: {count} {rows[:4]}")
    filtered(driver)
    exposure = driver.find_element("xpath", "//th/button[text()='Exposure']")
    exposure.click()
    _, _, rows = filtered(driver)
    check(rows[0][1] == "12.5 s", f"sorted by exposure: {rows[:2]}")
    exposure.click()
    _, _, rows = filtered(driver)
    check(rows[0][:2] == ["LONG.ST4", "900 s"], f"and the other way: {rows[:2]}")
    _, _, rows = filtered(driver, f_object="M51")
    check(rows[2][2] == "1994-03-12/M51/index.html#M51-3", f"a row's link to its frame: {rows[2]}")
    driver.find_element("link text", "M51-3.ST4").click()
    state = settled(driver, lambda v: v["open"])
    check(state["name"] == "M51-3.ST4", f"the link opens the frame: {state}")
    load(driver, os.path.join(out, "catalogue.html"))
    _, _, rows = filtered(driver, f_min="12", f_max="13")
    href = [r[2] for r in rows if r[0] == "F0060.ST6"]
    check(href == ["big/index-2.html#F0060"], f"a frame on a folder's second page: {href}")


def check_scripts_off(driver, out, expected):
    """With scripts off the catalogue is a plain table, and a folder's page its cards."""
    driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
    try:
        load(driver, os.path.join(out, "catalogue.html"))
        names = driver.execute_script("return Array.from(document.querySelectorAll('tbody tr')).map(r => r.cells[0].textContent)")
        check(sorted(names) == sorted(n for ns in expected.values() for n in ns),
              f"the catalogue with scripts off: {len(names)} rows")
        check(driver.execute_script("return document.getElementById('filters').hidden"), "no filters without scripts")
        load(driver, os.path.join(out, "1994-03-12", "M51", "index.html"))
        check(len(seen(driver)["names"]) == 12 and
              driver.execute_script("return document.getElementById('dense').hidden"),
              "a folder's page with scripts off: its cards, no switch")
    finally:
        driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})


LOADED = """
const done = arguments[arguments.length - 1];
(function poll() {
  const table = document.querySelector('#table table');
  if (document.readyState === 'complete' && table && table.dataset.shown)
    requestAnimationFrame(() => setTimeout(() => done(performance.now())));
  else setTimeout(poll, 5);
})();"""


def machine_load():
    return open("/proc/loadavg").read().split()[0]


def quickest(measure, rounds, holds):
    """Measures in rounds (each a dict of times by name) at least rounds times, and on until
    holds(the quickest of each) or a minute has passed: the quickest load is the one least
    disturbed by whatever else the machine runs meanwhile, and more loads of each get nearer
    it on a busy machine. The samples by name."""
    deadline = time.monotonic() + 60
    samples = collections.defaultdict(list)
    while True:
        for name, taken in measure().items():
            samples[name].append(taken)
        best = {name: min(taken) for name, taken in samples.items()}
        if min(map(len, samples.values())) >= rounds and (holds(best) or time.monotonic() > deadline):
            return samples


def check_large_catalogue(driver, fixture, scratch):
    """20 000 images in 40 folders: the catalogue loads and answers a filter within 2 s, the
    quickest of several loads."""
    large = os.path.join(scratch, "large")
    os.makedirs(large)
    made = subprocess.run([fixture, large, "40", "500"], capture_output=True, text=True)
    if not check(made.returncode == 0, f"the pages of 20 000 images: {made.stderr}"):
        return
    counts = []

    def measure():
        driver.get("file://" + os.path.join(large, "catalogue.html"))
        loaded = driver.execute_async_script(LOADED)
        taken, count, _ = filtered(driver, f_type="DARK", f_min="30")
        counts.append(count)
        return {"loads": loaded, "filters": taken}
    samples = quickest(measure, 5, lambda best: max(best.values()) <= 2000)
    check(set(counts) == {666}, f"the darks of 30 s or more among 20 000 images: {counts}")
    print("catalogue of 20 000 images (%d kB), the machine's load %s: loads in ms %s; a filter in ms %s" % (
        os.path.getsize(os.path.join(large, "catalogue.html")) // 1024, machine_load(),
        " ".join(f"{t:.0f}" for t in samples["loads"]), " ".join(f"{t:.0f}" for t in samples["filters"])))
    check(min(samples["loads"]) <= 2000 and min(samples["filters"]) <= 2000,
          f"20 000 images: loaded in {min(samples['loads']):.0f} ms, filtered in {min(samples['filters']):.0f} ms")


def check_load_times(driver, out):
    """2000 images against 25, on the same run: loads taken in turn, and of each page the
    quickest."""
    timed = {folder: os.path.join(out, folder, "index.html") for folder in ("small", "big")}
    for page in timed.values():
        load(driver, page)
    samples = quickest(lambda: {folder: load(driver, page) for folder, page in timed.items()}, 9,
                       lambda best: best["big"] <= 2 * best["small"])
    times = {folder: min(taken) for folder, taken in samples.items()}
    print(f"load times in ms, the machine's load {machine_load()}: " + "; ".join(
        f"{folder} " + " ".join(f"{t:.0f}" for t in taken) for folder, taken in samples.items()))
    print(f"page of 25 images: {os.path.getsize(os.path.join(out, 'small', 'index.html'))} "
          f"bytes, {times['small']:.0f} ms; of 2000: "
          f"{os.path.getsize(os.path.join(out, 'big', 'index.html'))} bytes, {times['big']:.0f} ms")
    check(times["big"] <= 2 * times["small"],
          f"the page of 2000 loads in {times['big']:.0f} ms, more than twice {times['small']:.0f} ms")


def rows_of(catalogue):
    text = open(catalogue, encoding="utf-8").read()
    return re.findall(r'<tr[^>]*><td><a href="([^"]*)">', text)


def check_reruns(export, archive, out, scratch, folders):
    """With --skip-existing what other options made is made again, then nothing changes; another archive into the same -o adds its folder
    to the top page and the catalogue and keeps the others; someone else's page stays."""
    page = os.path.join(out, "index.html")
    names = [os.path.join(f, "index.html") for f in folders] + ["catalogue.html"]
    # The darks were typed by a run of their own: a rerun without --imagetyp makes them again.
    rerun_args = ["-r", "--index", "--skip-existing", "--date-from-file-time", "-o", out, archive]
    remade = run(export, *rerun_args)
    check(remade.returncode == 0 and remade.stderr.endswith(" 3 converted, 2053 skipped, 0 failed\n")
          and remade.stdout.count(".fits: made with other options)\n") == 3,
          f"the rerun remakes the darks: {remade.stdout[-300:]} {remade.stderr[-300:]}")
    before = {f: os.stat(os.path.join(out, f)).st_mtime_ns for f in names}
    again = run(export, *rerun_args)
    check(again.returncode == 0 and again.stderr.endswith(" 0 converted, 2056 skipped, 0 failed\n"),
          f"the rerun: {again.stderr[-300:]}")
    after = {f: os.stat(os.path.join(out, f)).st_mtime_ns for f in names}
    check(before == after, "a rerun leaves every page as it is")
    rows = rows_of(os.path.join(out, "catalogue.html"))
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
    grown = rows_of(os.path.join(out, "catalogue.html"))
    check(len(grown) == 2057 and set(rows) < set(grown) and "1994-04-02/index.html#M101" in grown,
          f"the catalogue keeps every image and adds the new: {len(rows)} then {len(grown)}")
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


def run(export, *args):
    return subprocess.run([export] + list(args), capture_output=True, text=True)


def export_archive(export, archive, out):
    """A first run of a few frames, the darks typed by a run of their own; then the whole
    archive into the same -o without --skip-existing: the frames refused because their
    outputs exist are on the pages all the same."""
    os.makedirs(os.path.join(out, "1994-03-13"))
    first = run(export, "-o", os.path.join(out, "1994-03-13"),
                *[os.path.join(archive, "1994-03-13", f"M27-{k}.ST6") for k in (1, 2)])
    check(first.returncode == 0, f"a first run: {first.stderr}")
    darks = run(export, "--imagetyp", "dark", "--date-from-file-time", "-o",
                os.path.join(out, "1994-03-12", "darks"), os.path.join(archive, "1994-03-12", "darks"))
    check(darks.returncode == 0, f"the darks: {darks.stderr}")
    whole = run(export, "-r", "--index", "--date-from-file-time", "-o", out, archive)
    check(whole.returncode == 1 and "M27-1.fits exists" in whole.stderr,
          f"the frames done before are refused: {whole.stderr[-400:]}")
    check("5 failed" in whole.stderr, whole.stderr[-200:])
    check("note: 1 image has an exposure over 655.35 s, which the ST-6 header holds cut to "
          "16 bits" in whole.stderr, f"the 900 s frame's note: {whole.stderr[-600:]}")


def pages_group(driver, fixture):
    pages = crawl(driver, fixture.out)
    check_pages(pages, fixture.expected, fixture.out)
    for folder in pages:
        load(driver, os.path.join(fixture.out, folder, "index.html"))
        check(not overflow(driver), f"{folder} at 1400 px: {overflow(driver)}")
    if fixture.shots:
        for shot, page in (("top", "index.html"), ("folder", "1994-03-12/M51/index.html"),
                           ("catalogue", "catalogue.html")):
            load(driver, os.path.join(fixture.out, page))
            screenshot(driver, os.path.join(fixture.shots, f"browser-{shot}.png"))
    check_narrow(driver, fixture.out, pages)


def viewer_group(driver, fixture):
    check_viewer(driver, fixture.out, fixture.shots)
    check_blink(driver, fixture.out)


def catalogue_group(driver, fixture):
    check_dense(driver, fixture.out)
    check_catalogue(driver, fixture.out, fixture.expected)
    check_scripts_off(driver, fixture.out, fixture.expected)


def timing_group(driver, fixture):
    check_load_times(driver, fixture.out)
    check_large_catalogue(driver, fixture.album_fixture, fixture.scratch)


# Each in a browser of its own (a profile of its own: no setting of one reaches another), in a
# desktop's window.
BROWSER_GROUPS = {
    "pages": pages_group,
    "viewer": viewer_group,
    "phone": lambda driver, fixture: check_phone(driver, fixture.out, fixture.shots),
    "catalogue": catalogue_group,
    "timing": timing_group,
}
GROUPS = ["export"] + list(BROWSER_GROUPS) + ["reruns"]


class Fixture:
    """The folder of the export the groups share: the archive, its export, the names of its
    images by folder."""

    def __init__(self, folder, arguments):
        self.folder = folder
        self.archive = os.path.join(folder, "archive")
        self.out = os.path.join(folder, "exported")
        self.listing = os.path.join(folder, "expected.json")
        self.export, self.sample = arguments.pelkar_export, arguments.sample
        self.album_fixture, self.shots = arguments.album_fixture, arguments.shots
        self.expected = None

    def make(self):
        os.makedirs(self.folder, exist_ok=True)
        for made in (self.archive, self.out):
            if os.path.isdir(made):
                shutil.rmtree(made)
        archive, expected = make_archive(self.folder, self.sample)
        export_archive(self.export, archive, self.out)
        with open(self.listing, "w") as f:
            json.dump(expected, f)

    def read(self):
        if not os.path.exists(self.listing):
            return check(False, f"no export in {self.folder}: the group export makes it")
        with open(self.listing) as f:
            self.expected = json.load(f)
        return True


def run_group(group, fixture):
    started = time.monotonic()
    if group == "export":
        fixture.make()
    elif fixture.read():
        with tempfile.TemporaryDirectory() as scratch:
            if group == "reruns":
                check_reruns(fixture.export, fixture.archive, fixture.out, scratch,
                             ["."] + list(fixture.expected))
            else:
                fixture.scratch = scratch
                driver = browser(scratch)
                try:
                    driver.set_window_size(1400, 900)
                    BROWSER_GROUPS[group](driver, fixture)
                finally:
                    driver.quit()
    print(f"{group}: {time.monotonic() - started:.1f} s, the machine's load {machine_load()}")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # what was seen, though ctest ends the run
    parser = argparse.ArgumentParser(description="The archive's pages in a real browser.")
    parser.add_argument("--group", choices=GROUPS, help="one group of checks (needs --fixture)")
    parser.add_argument("--fixture", help="the folder of the export the groups share")
    for name in ("pelkar", "pelkar_export", "sample", "album_fixture"):
        parser.add_argument(name)
    parser.add_argument("shots", nargs="?", help="a folder for the screenshots")
    arguments = parser.parse_args()
    if bool(arguments.group) != bool(arguments.fixture):
        parser.error("--group and --fixture go together")
    for program in ("chromium", "chromedriver"):
        if not shutil.which(program):
            print(f"{program} not found: install chromium and chromium-driver "
                  "(bash tools/install-deps)")
            return 1
    if arguments.group:
        run_group(arguments.group, Fixture(arguments.fixture, arguments))
    else:
        with tempfile.TemporaryDirectory() as folder:
            fixture = Fixture(folder, arguments)
            for group in GROUPS:
                run_group(group, fixture)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("archive pages: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
