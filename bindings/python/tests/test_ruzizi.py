"""The Python package against the command line and the C interface.

Run from the project (ctest does, with the paths set):
    RUZIZI_LIBRARY=build/libruzizi.so RUZIZI_EXECUTABLE=build/ruzizi RUZIZI_PLAY_WAV=build/play_wav_c \
    PYTHONPATH=bindings/python /usr/bin/python3 -m pytest bindings/python/tests
"""

import array
import io
import os
import pathlib
import subprocess
import wave

import pytest

import ruzizi

ROOT = pathlib.Path(__file__).resolve().parents[3]
EXAMPLE = ROOT / "examples" / "example.mod"
CORPUS = ROOT / "tests" / "corpus"
# Songs of three other formats, each of which the converter takes.
CORPUS_SONGS = ["m-inside_out.s3m", "m-cybocult.ult", "m-thunddrm.far"]


def tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.fail("%s is not set: it names the built program the test compares with" % name)
    return path


def corpus(name):
    path = CORPUS / name
    if not path.is_file():
        pytest.skip("corpus file missing: %s" % path)
    return path


def command_line_orb(source, tmp_path):
    target = tmp_path / (source.name + ".orb")
    subprocess.run([tool("RUZIZI_EXECUTABLE"), str(source), str(target)], check=True, stdout=subprocess.DEVNULL)
    return target.read_bytes()


@pytest.mark.parametrize("name", ["example"] + CORPUS_SONGS)
def test_convert_gives_the_command_lines_bytes(name, tmp_path):
    source = EXAMPLE if name == "example" else corpus(name)
    orb = ruzizi.convert(source.read_bytes())
    assert orb == command_line_orb(source, tmp_path)
    # The ORB file loads again, as the same song.
    assert ruzizi.Module(orb).orders == ruzizi.Module(source).orders


def test_convert_tells_the_console_text():
    orb, text = ruzizi.convert(EXAMPLE.read_bytes(), console=True)
    assert orb[:4] == b"OR00"
    assert "Title     : ruzizi example\n" in text
    assert "Module succesfully converted.." in text


def c_render(source, tmp_path):
    """The C example's WAV (44100 Hz stereo, the defaults) as 16-bit samples."""
    target = tmp_path / "c.wav"
    subprocess.run([tool("RUZIZI_PLAY_WAV"), str(source), str(target)], check=True, stdout=subprocess.DEVNULL)
    with wave.open(str(target)) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (44100, 2, 2)
        samples = array.array("h", w.readframes(w.getnframes()))
    return samples


def whole_song(render):
    out = render(4096)
    while True:
        more = render(4096)
        if not more:
            return out
        out.extend(more)


@pytest.mark.parametrize("name", ["example", CORPUS_SONGS[0]])
def test_render_gives_the_c_interfaces_frames(name, tmp_path):
    source = EXAMPLE if name == "example" else corpus(name)
    want = c_render(source, tmp_path)
    module = ruzizi.Module(source.read_bytes())
    floats = whole_song(module.player().render)
    assert isinstance(floats, array.array) and floats.typecode == "f"
    assert len(floats) == len(want)
    # Floats are the 16-bit mix before it is clipped.
    clipped = array.array("h", (max(-32768, min(32767, round(f * 32768))) for f in floats))
    assert clipped == want
    assert whole_song(module.player().render_int16) == want


def test_module_tells_the_same_song_from_bytes_path_and_stream():
    from_path = ruzizi.Module(EXAMPLE)
    data = EXAMPLE.read_bytes()
    for other in (ruzizi.Module(data), ruzizi.Module(io.BytesIO(data))):
        for field in ("title", "type", "format", "channels", "orders", "patterns", "samples", "duration"):
            assert getattr(other, field) == getattr(from_path, field), field
    assert from_path.title == "ruzizi example"
    assert from_path.format == "MOD"
    assert from_path.channels == 4
    assert from_path.duration == pytest.approx(30.72)
    assert [s.name for s in from_path.samples[:2]] == ["square wave", "noise burst"]
    assert from_path.cell_text(0, 0, 0) == from_path.cell_text(0, 0, 0).rstrip()


def truncated_example():
    return EXAMPLE.read_bytes()[:1200]


@pytest.mark.parametrize("data, code, text, format_", [
    (b"not a module at all" * 100, 3, "Unknown type of module", None),
    (truncated_example(), 5, "Error loading pattern", "MOD"),
], ids=["not a module", "cut short"])
def test_load_errors_say_why(data, code, text, format_):
    for source in (data, io.BytesIO(data)):
        with pytest.raises(ruzizi.Error) as failure:
            ruzizi.Module(source)
        assert (failure.value.code, str(failure.value)) == (code, text)
    with pytest.raises(ruzizi.Error) as failure:
        ruzizi.convert(data)
    assert (failure.value.code, str(failure.value)) == (code, text)
    assert ruzizi.probe(data) == format_


def test_a_failing_stream_fails_the_load():
    class Broken(io.BytesIO):
        def read(self, size=-1):
            raise OSError("the disk went away")

    with pytest.raises(ruzizi.Error) as failure:
        ruzizi.Module(Broken(EXAMPLE.read_bytes()))
    assert str(failure.value) == "Could not read the input"


def test_player_controls():
    module = ruzizi.Module(EXAMPLE)
    player = module.player(rate=22050, repeat=2)
    assert module.render_length(rate=22050, repeat=2) > 2 * 30 * 22050
    player.seek(12.0)
    tick = 2.5 / player.position.tempo
    assert abs(player.position.seconds - 12.0) <= tick
    muted = module.player(rate=22050)
    silent = module.player(rate=22050)
    for channel in range(module.channels):
        muted.mute(channel, True)
        silent.volume(channel, 0.0)
    assert muted.render(22050) == silent.render(22050)
    forever = module.player(rate=8000, forever=True)
    for _ in range(40):  # 40 seconds: past the end of one pass
        assert len(forever.render(8000)) == 2 * 8000
    assert not forever.ended
