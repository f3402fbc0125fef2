"""The editors' panels for the frei0r filter, as Kdenlive and Shotcut load them, and melt
rendering a clip and a title with their defaults. Each test skips where its program is
missing."""
import json
import os
import pathlib
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import numpy
import pytest

HERE = pathlib.Path(__file__).parent
PANELS = pathlib.Path(os.environ.get("BREVAN_PANELS_DIR", ""))
KDENLIVE = PANELS / "kdenlive" / "frei0r_brevan.xml"
SHOTCUT = PANELS / "shotcut" / "brevan"
SHIPPED = pathlib.Path("/usr/share/kdenlive/effects")
SHOTCUT_CONTROLS = pathlib.Path("/usr/share/shotcut/qml/modules/Shotcut/Controls")
W, H = 320, 240


def kdenlive_parameters():
    return ElementTree.parse(KDENLIVE).getroot().findall("parameter")


def kdenlive_defaults():
    return {p.get("name"): p.get("default") for p in kdenlive_parameters()}


def test_the_kdenlive_description_has_the_structure_of_kdenlives_own():
    if not shutil.which("xmllint"):
        pytest.skip("xmllint (libxml2-utils) is not installed")
    dtd = HERE / "kdenlive-effect.dtd"
    # The rules hold for Kdenlive's own frei0r effects too, where Kdenlive is installed.
    shipped = [SHIPPED / name for name in ("frei0r_lenscorrection.xml", "frei0r_tint0r.xml",
                                           "frei0r_bigsh0t_eq_to_rect.xml") if (SHIPPED / name).exists()]
    for description in [KDENLIVE, *shipped]:
        run = subprocess.run(["xmllint", "--noout", "--dtdvalid", str(dtd), str(description)],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr

    parameters = kdenlive_parameters()
    # Every frei0r parameter by its index but the position, which MLT does not pass.
    assert [p.get("name") for p in parameters] == [str(i) for i in range(1, 14)]
    for p in parameters:
        name = p.findtext("name")
        assert p.findtext("comment"), name
        if p.get("type") == "list":
            values = p.get("paramlist").split(";")
            assert len(values) == len(p.findtext("paramlistdisplay").split(",")), name
            assert p.get("default") in values, name
        elif p.get("type") == "animated":
            # Shown as value x factor - offset, the default within the shown range.
            size = {"%width": W, "%height": H}
            factor, low, high = (float(size.get(p.get(k), p.get(k))) for k in ("factor", "min", "max"))
            shown = float(p.get("default")) * factor - float(p.get("offset", 0))
            assert low <= shown <= high, name
    by_name = {p.findtext("name"): p for p in parameters}
    assert by_name["Reflection Angle"].get("min") == "-180" and by_name["Reflection Angle"].get("suffix") == "°"
    assert by_name["Opacity"].get("factor") == "100" and by_name["Opacity"].get("suffix") == "%"
    assert by_name["Floor Y"].get("factor") == "%height" and by_name["Floor Y"].get("type") == "animated"
    assert by_name["Blend Style"].findtext("paramlistdisplay") == "Composite,Behind Original,Reflection Only"
    assert by_name["Tint"].get("type") == "color"


def shotcut_panel(tmp_path):
    """meta.qml and ui.qml loaded under qmlscene: what the panel sets on a new filter."""
    qmlscene = shutil.which("qmlscene")
    if not qmlscene or not SHOTCUT_CONTROLS.exists():
        pytest.skip("qmlscene or Shotcut's QML modules are not installed")
    # Shotcut's own controls, with stand-ins for the two types it registers in C++.
    controls = tmp_path / "modules" / "Shotcut" / "Controls"
    shutil.copytree(SHOTCUT_CONTROLS, controls)
    with open(controls / "qmldir", "a") as qmldir:
        for stub in sorted((HERE / "shotcut-stub" / "controls").glob("*.qml")):
            shutil.copy(stub, controls)
            qmldir.write(f"{stub.stem} 1.0 {stub.name}\n")
    main = tmp_path / "main.qml"
    main.write_text(f'import QtQuick 2.12\nimport "{HERE.as_uri()}"\n'
                    f"ShotcutHarness {{ packageDir: '{SHOTCUT.as_uri()}' }}\n")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software", QT_SELECT="qt5",
               XDG_RUNTIME_DIR=str(tmp_path))
    run = subprocess.run([qmlscene, "-I", str(tmp_path / "modules"), "-I", str(HERE / "shotcut-stub"), str(main)],
                         capture_output=True, text=True, env=env, timeout=120)
    results = [line for line in run.stderr.splitlines() if "RESULT " in line]
    assert run.returncode == 0 and results, run.stderr
    return json.loads(results[0].split("RESULT ", 1)[1])


def test_the_shotcut_package_loads_and_sets_the_descriptions_defaults(tmp_path):
    panel = shotcut_panel(tmp_path)
    assert panel["service"] == "frei0r.brevan"
    assert {"12", "13"} <= set(panel["keyframed"])
    # A new filter gets every parameter, at the values Kdenlive starts with.
    defaults = panel["defaults"]
    for name, value in kdenlive_defaults().items():
        if name == "5":
            assert defaults[name].lower() == "#" + value[2:8].lower()
        else:
            assert float(defaults[name]) == pytest.approx(float(value)), name
    # Each control at the end of its range (or its last choice) sets its property to 1.
    assert all(float(panel["atTheEnds"][name]) == 1 for name in panel["keyframed"] + ["7", "11"])


def melt_render(tmp_path, picture, properties):
    melt = shutil.which("melt")
    if not melt:
        pytest.skip("melt is not installed")
    source = tmp_path / "source.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{W}x{H}", "-i", "-",
                    "-frames:v", "1", str(source)], input=picture.tobytes(), check=True)
    project = tmp_path / "project.mlt"
    filter_properties = "".join(f'<property name="{k}">{v}</property>' for k, v in properties.items())
    project.write_text(
        f'<mlt><profile width="{W}" height="{H}" frame_rate_num="25" frame_rate_den="1" progressive="1" '
        f'sample_aspect_num="1" sample_aspect_den="1" display_aspect_num="4" display_aspect_den="3" colorspace="709"/>'
        f'<producer id="clip" in="0" out="0"><property name="resource">{source}</property>'
        f'<filter><property name="mlt_service">frei0r.brevan</property>{filter_properties}</filter></producer>'
        f'</mlt>')
    out = tmp_path / "out.png"
    env = dict(os.environ, FREI0R_PATH=os.environ["BREVAN_FREI0R_DIR"])
    run = subprocess.run([melt, "-silent", str(project), "-consumer", f"avformat:{out}", "vcodec=png",
                          "pix_fmt=rgba", "mlt_image_format=rgba", "update=1"], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(out), "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                         capture_output=True, check=True).stdout
    return numpy.frombuffer(raw, numpy.uint8).reshape(H, W, 4)


# A clip fills its frame; a title is transparent but for its text, here a bar above the
# middle. Each with rows below the middle where its mirrored upper half differs from it.
def clip():
    picture = numpy.zeros((H, W, 4), numpy.uint8)
    picture[:] = (224, 120, 40, 255)
    picture[:H // 4] = (48, 112, 224, 255)
    return picture, (180, 200)


def title():
    picture = numpy.zeros((H, W, 4), numpy.uint8)
    picture[H // 4:H // 2, W // 4:3 * W // 4] = (240, 240, 240, 255)
    return picture, (122, 150)


@pytest.mark.parametrize("make", [clip, title])
def test_melt_shows_a_reflection_with_the_descriptions_defaults(tmp_path, make):
    picture, (first, last) = make()
    out = melt_render(tmp_path, picture, kdenlive_defaults())
    # The floor is where the upper half ends: it stays (its last row blended with the
    # reflection), and row y below it shows row H - 3 - y of the picture, fading.
    assert numpy.array_equal(out[:H // 2 - 1], picture[:H // 2 - 1])
    band = out[first:last]
    mirrored = picture[H - 2 - last:H - 2 - first][::-1]
    shown = mirrored[..., 3] > 0
    assert shown.any() and (band[..., 3][shown] > 0).all()
    assert (numpy.abs(band[..., :3].astype(int) - mirrored[..., :3])[shown] <= 1).all()
    assert not numpy.array_equal(band, picture[first:last])
