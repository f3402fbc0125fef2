"""`import brevan` against the brevan tool: the same bytes at every depth, the tool's
messages for bad values, and renders from two threads at once."""
import os
import pathlib
import subprocess
import sys
import threading

import numpy
import OpenImageIO as oiio
import pytest

import brevan

TOOL = os.environ["BREVAN_TOOL"]
SETTINGS = {"reflection_angle": 15, "skew": 10, "blur_type": "falloff", "blur_amount": 3, "tint": "#FF8040",
            "floor_position": "50%,90%"}
OPTIONS = ["--reflection-angle", "15", "--skew", "10", "--blur-type", "falloff", "--blur-amount", "3", "--tint",
           "#FF8040", "--floor-position", "50%,90%"]


def layer(dtype, full):
    """A 37 x 29 gradient with a half transparent stripe and a transparent hole."""
    y, x = numpy.mgrid[0:29, 0:37]
    pixels = numpy.zeros((29, 37, 4), numpy.float64)
    pixels[..., 0] = x / 36
    pixels[..., 1] = y / 28
    pixels[..., 2] = 1 - (x + y) / 64
    pixels[..., 3] = numpy.where(x % 7 == 3, 0.5, 1.0)
    pixels[8:12, 10:14, 3] = 0
    return numpy.round(pixels * full).astype(dtype) if full > 1 else pixels.astype(dtype)


# OpenImageIO hands PNG pixels over premultiplied unless asked for them as stored.
def write(path, pixels):
    header = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], 4, {numpy.uint8: oiio.UINT8, numpy.uint16: oiio.UINT16,
                                                                numpy.float32: oiio.FLOAT}[pixels.dtype.type])
    header.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(str(path))
    assert out.open(str(path), header), oiio.geterror()
    assert out.write_image(pixels)
    out.close()


def read(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    image = oiio.ImageInput.open(str(path), config)
    header = image.spec()
    pixels = image.read_image(header.format)
    image.close()
    return pixels, (header.x, header.y)


def tool(*arguments):
    return subprocess.run([TOOL, "render", *arguments], capture_output=True, text=True)


@pytest.mark.parametrize("dtype, full, extension, premultiplied", [
    (numpy.uint8, 255, "png", False),
    (numpy.uint16, 65535, "png", False),
    # OpenEXR keeps colour premultiplied, and the place of the result as its data window.
    (numpy.float32, 1, "exr", True),
])
def test_each_depth_gives_the_tools_bytes(tmp_path, dtype, full, extension, premultiplied):
    pixels = layer(dtype, full)
    if premultiplied:
        pixels[..., :3] *= pixels[..., 3:]
    source, rendered = tmp_path / f"in.{extension}", tmp_path / f"out.{extension}"
    write(source, pixels)
    run = tool(str(source), "-o", str(rendered), *OPTIONS)
    assert run.returncode == 0, run.stderr

    result, position = brevan.render(pixels, premultiplied=premultiplied, **SETTINGS)
    expected, expected_position = read(rendered)
    assert result.dtype == dtype and result.shape[2] == 4
    assert result.shape[:2] != pixels.shape[:2]  # the canvas grew
    assert result.tobytes() == numpy.ascontiguousarray(expected, dtype).tobytes()
    if extension == "exr":
        assert position == expected_position
    assert position[0] < 0  # skewed and blurred to the left of the layer


def test_depth_renders_at_another_depth_as_the_tools_depth_option(tmp_path):
    pixels = layer(numpy.uint8, 255)
    write(tmp_path / "in.png", pixels)
    run = tool(str(tmp_path / "in.png"), "-o", str(tmp_path / "out.png"), "--depth", "16", *OPTIONS)
    assert run.returncode == 0, run.stderr
    result, _ = brevan.render(pixels, depth=16, **SETTINGS)
    assert result.dtype == numpy.uint16
    assert result.tobytes() == read(tmp_path / "out.png")[0].astype(numpy.uint16).tobytes()


@pytest.mark.parametrize("pixels, parameters, error, words", [
    (numpy.zeros((4, 5, 3), numpy.uint8), {}, ValueError, "height x width x 4"),
    (numpy.zeros((4, 5), numpy.uint8), {}, ValueError, "not 4 x 5"),
    (numpy.zeros((4, 5, 4), numpy.float64), {}, TypeError, "uint8, uint16 or float32"),
    (numpy.zeros((4, 5, 4), numpy.int32), {}, TypeError, "uint8, uint16 or float32"),
    (numpy.zeros((4, 5, 4), numpy.uint8), {"shine": 1}, TypeError, "unknown parameter 'shine'"),
    (numpy.zeros((4, 5, 4), numpy.uint8), {"opacity": {}}, TypeError, "opacity"),
    (numpy.zeros((4, 5, 4), numpy.uint8), {"tint": (1, 2)}, ValueError, "(red, green, blue)"),
    (numpy.zeros((4, 5, 4), numpy.uint8), {"depth": 12}, ValueError, "8, 16 or 32"),
])
def test_bad_arrays_and_values_raise_saying_what_is_wrong(pixels, parameters, error, words):
    with pytest.raises(error) as raised:
        brevan.render(pixels, **parameters)
    assert words in str(raised.value)


@pytest.mark.parametrize("keyword, value, option", [
    ("opacity", 300, "--opacity"),
    ("blur_type", "smudge", "--blur-type"),
    ("floor_position", "50%", "--floor-position"),
    ("tint", "#12", "--tint"),
])
def test_values_are_refused_with_the_tools_message(tmp_path, keyword, value, option):
    pixels = layer(numpy.uint8, 255)
    write(tmp_path / "in.png", pixels)
    run = tool(str(tmp_path / "in.png"), "-o", str(tmp_path / "out.png"), option, str(value))
    assert run.returncode == 2
    with pytest.raises(ValueError) as raised:
        brevan.render(pixels, **{keyword: value})
    assert str(raised.value) in run.stderr


def test_two_threads_at_once_render_what_each_renders_alone():
    pixels = layer(numpy.uint16, 65535)
    settings = [dict(SETTINGS), {"blur_amount": 5, "blend_style": "behind-original", "opacity": 60}]
    alone = [brevan.render(pixels, **s) for s in settings]
    results = [None, None]

    def render(i):
        for _ in range(3):
            results[i] = brevan.render(pixels, **settings[i])

    threads = [threading.Thread(target=render, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (expected, expected_position), (result, position) in zip(alone, results):
        assert position == expected_position
        assert numpy.array_equal(result, expected)


def test_keywords_and_docstring_come_from_the_parameters():
    listed = subprocess.run([TOOL, "params"], capture_output=True, text=True).stdout
    for keyword in brevan.parameters:
        assert "--" + keyword.replace("_", "-") in listed
        assert keyword + ": " in brevan.render.__doc__
    assert "must lie between" not in brevan.render.__doc__


def test_the_readmes_example_writes_what_the_tool_writes(tmp_path):
    readme = (pathlib.Path(os.environ["BREVAN_SOURCE_DIR"]) / "README.md").read_text()
    section = readme[readme.index("## Python module"):]
    lines = section.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    import OpenImageIO"))
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("    "))
    (tmp_path / "examples").mkdir()
    sample = pathlib.Path(os.environ["BREVAN_SOURCE_DIR"]) / "examples" / "sample.png"
    (tmp_path / "examples" / "sample.png").write_bytes(sample.read_bytes())
    example = "\n".join(line[4:] for line in lines[start:end])
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert tool(str(sample), "-o", str(tmp_path / "tool.png"), "--blur-type", "falloff", "--blur-amount", "2",
                "--reflection-angle", "10").returncode == 0
    assert numpy.array_equal(read(tmp_path / "reflected.png")[0], read(tmp_path / "tool.png")[0])
