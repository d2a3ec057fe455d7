"""Many threads at once: the same results as one after the other, and other threads run while
a frame is made (the interpreter's lock is released meanwhile)."""
import concurrent.futures
import os
import random
import threading
import time

import numpy
import pytest

import pelkar
from conftest import PIXELS, SAMPLE, camera_st6, cards, sample_bytes, st4, st6


def inputs():
    generator = random.Random(6)
    made = [SAMPLE, sample_bytes(), camera_st6(40, 60), b"short", camera_st6(3, 4)[:-3]]
    for k in range(24):
        made.append(st4(b"frame %d\r\n%d 19.685 7.791 1.25" % (k, 100 * k),
                        generator.randbytes(PIXELS)))
    return made


def outcome(source):
    """What a read and, for an ST-4 file's bytes, a conversion give, in a form to compare."""
    try:
        frame = pelkar.read(source)
        read = (frame.data.tobytes(), frame.data.shape, cards(frame.header), frame.note)
    except pelkar.Error as refused:
        read = ("refused", str(refused))
    converted = None
    if isinstance(source, bytes):
        try:
            converted = pelkar.convert(source)
        except pelkar.Error as refused:
            converted = ("refused", str(refused))
    return read, converted


def test_many_threads_give_what_one_gives():
    made = inputs()
    alone = [outcome(source) for source in made]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        together = list(pool.map(outcome, made * 8))
    for k, result in enumerate(together):
        assert result == alone[k % len(made)], "input %d" % (k % len(made))


def large_st6():
    side = 4096
    words = numpy.arange(side * side, dtype="<u2")
    header = st6([b"Height = %d" % side, b"Width = %d" % side], 1, 1, [0])[:2048]
    return header + words.tobytes()


@pytest.mark.parametrize("how", ["bytes", "path"])
def test_other_threads_run_while_a_frame_is_made(scratch, how):
    data = large_st6()
    source = data
    if how == "path":
        source = os.path.join(scratch, "LARGE.ST6")
        with open(source, "wb") as f:
            f.write(data)
    # The reader's call takes a good part of a second, nearly all of it in the module's code.
    # The main thread notes the time while it can run Python code; with the lock held for the
    # whole conversion it could not run in the middle of the call. Tried again until a minute
    # has passed, as a busy machine may keep the main thread off the processor for a while.
    deadline = time.monotonic() + 60
    seen = []
    while True:
        call = {}

        def reader():
            call["start"] = time.monotonic()
            frame = pelkar.read(source)
            call["end"] = time.monotonic()
            call["shape"] = frame.data.shape

        marks = []
        thread = threading.Thread(target=reader)
        thread.start()
        while thread.is_alive():
            now = time.monotonic()
            if not marks or now - marks[-1] > 0.001:
                marks.append(now)
        thread.join()
        assert call["shape"] == (4096, 4096)
        quarter = (call["end"] - call["start"]) / 4
        middle = [m for m in marks if call["start"] + quarter < m < call["end"] - quarter]
        if middle:
            return
        seen.append("a call of %.3f s, the main thread's marks at %s" % (
            call["end"] - call["start"], ["%.3f" % (m - call["start"]) for m in marks][:20]))
        if time.monotonic() > deadline:
            pytest.fail("no other thread ran in the middle of a read:\n" + "\n".join(seen))
