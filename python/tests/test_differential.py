"""pelkar.convert beside the pelkar program: the same ST-6 bytes for the sample and for random
inputs (short ones, exactly the pixels, odd trailers, names of every kind), the same report
where the program writes none."""
import random

import pytest

import pelkar
from conftest import PIXELS, pelkar_program, sample_bytes


def random_inputs():
    """(what, bytes, name): inputs made from one seed, so that a failure can be made again."""
    generator = random.Random(33)
    pixels = lambda n: generator.randbytes(n)  # noqa: E731
    text = lambda n: bytes(generator.choice(b"0123456789 .-+$Ee\t\r\n\x1aabcXYZ") for _ in range(n))  # noqa: E731,E501
    inputs = [("the sample", sample_bytes(), "M51.ST4", None)]
    for size in (0, 1, 191, 192 * 100, PIXELS - 1):
        inputs.append(("short, %d bytes" % size, pixels(size), "SHORT.ST4", None))
    inputs.append(("the pixels alone", pixels(PIXELS), "BARE.ST4", None))
    inputs.append(("the pixels and a separator", pixels(PIXELS + 1), "SEP.ST4", None))
    for k in range(24):
        trailer = text(generator.randrange(0, 200))
        if k % 4 == 0:  # a note of bytes of any value, then numbers
            trailer = generator.randbytes(generator.randrange(1, 120)) + b"\r\n" + trailer
        inputs.append(("odd trailer %d" % k, pixels(PIXELS) + b"\x1a" + trailer, "ODD%d.ST4" % k,
                       None))
    inputs.append(("a long note", pixels(PIXELS) + b"\x1a" + b"x" * 5000 + b"\r\n1 2 3 4",
                   "LONG.ST4", None))
    inputs.append(("numbers beyond every range", pixels(PIXELS) + b"\x1a" +
                   b"n\r\n99999999999 1E300 -1E300 123456789012345678901234567890", "N.ST4", None))
    # Names: in lower case, with two extensions, the output's own, beyond the 8 characters of a
    # name (the program opens ANDROMED.ST4; x.st6 for x.st6.ST4), beyond ASCII.
    for name, file in (("m51.st4", None), ("x.st6.ST4", "x.st6"), ("IMAGE.ST6", None),
                       ("ANDROMEDA.ST4", "ANDROMED.ST4"), ("S\u00fcd.ST4", None)):
        inputs.append(("named %s" % name, sample_bytes(), name, file))
    return inputs


INPUTS = random_inputs()


@pytest.mark.parametrize("what, data, name, file", INPUTS, ids=[case[0] for case in INPUTS])
def test_convert_is_the_program(what, data, name, file):
    image, console = pelkar_program(data, name, file)
    try:
        converted = pelkar.convert(data, name)
    except pelkar.Error as refused:
        assert image is None, "the program wrote an image, convert refused: %s" % refused
        # The report as the program prints it, its lines and blanks aside.
        assert " ".join(console.split()) in ("Error: " + str(refused), str(refused))
        return
    assert image is not None, "convert gave an image, the program reported: %r" % console
    assert converted == image


def test_convert_takes_any_bytes_like_object_and_refuses_others():
    data = sample_bytes()
    expected = pelkar.convert(data)
    assert pelkar.convert(bytearray(data)) == expected == pelkar.convert(memoryview(data))
    with pytest.raises(TypeError):
        pelkar.convert("M51.ST4")
