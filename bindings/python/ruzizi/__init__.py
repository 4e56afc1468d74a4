"""Tracker modules (MOD, MTM, S3M, ULT, FAR, 669) and ORB files through libruzizi.

    import ruzizi
    orb = ruzizi.convert(open("song.mod", "rb").read())    # the ORB file's bytes
    module = ruzizi.Module("song.mod")                      # or Module(bytes)
    player = module.player(rate=48000, forever=True)
    frames = player.render(4096)                            # array('f'), interleaved

The shared library is the one RUZIZI_LIBRARY names, else libruzizi from the prefix this
package is installed in (pip install --prefix PREFIX beside cmake --install --prefix
PREFIX), from Python's prefix, /usr/local or /usr, else whatever the dynamic loader finds.
Only the standard library is used.
"""

import array
import ctypes
import ctypes.util
import os
import sys
from collections import namedtuple

__all__ = [
    "Error", "Module", "Player", "Sample", "Cell", "Position", "ChannelView",
    "convert", "probe", "version", "library_path",
]

_SONAME = "libruzizi.so.0.1"
_UNTAGGED_MOD = 1
_IO_ERROR = ctypes.c_size_t(-1).value
_SIZE_UNKNOWN = 2 ** 64 - 1


def _candidates():
    named = os.environ.get("RUZIZI_LIBRARY")
    if named:
        yield named
        return
    # PREFIX/lib/pythonX.Y/site-packages/ruzizi: the prefix is four folders up, or five
    # where Debian's pip puts the package under PREFIX/local.
    here = os.path.dirname(os.path.abspath(__file__))
    installed = [os.path.abspath(os.path.join(here, *[".."] * up)) for up in (4, 5)]
    for prefix in dict.fromkeys(installed + [sys.prefix, "/usr/local", "/usr"]):
        for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"):
            for name in (_SONAME, "libruzizi.so"):
                path = os.path.join(prefix, libdir, name)
                if os.path.exists(path):
                    yield path
    found = ctypes.util.find_library("ruzizi")
    if found:
        yield found


def _open_library():
    tried = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as problem:
            tried.append("%s (%s)" % (path, problem))
    raise ImportError("libruzizi was not found; set RUZIZI_LIBRARY to the path of libruzizi.so"
                      + ("; tried " + ", ".join(tried) if tried else ""))


_lib, library_path = _open_library()

_c_int_p = ctypes.POINTER(ctypes.c_int)


class _SampleInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("length", ctypes.c_uint32), ("loop_start", ctypes.c_uint32),
                ("loop_end", ctypes.c_uint32), ("frames", ctypes.c_uint32), ("base_rate", ctypes.c_uint16),
                ("volume", ctypes.c_uint8), ("flags", ctypes.c_uint16)]


class _Effect(ctypes.Structure):
    _fields_ = [("command", ctypes.c_uint8), ("parameter", ctypes.c_uint8)]


_CELL_EFFECTS = 8
_CELL_TEXT_BYTES = 64


class _Cell(ctypes.Structure):
    _fields_ = [("note", ctypes.c_int), ("instrument", ctypes.c_int), ("effect_count", ctypes.c_uint),
                ("effects", _Effect * _CELL_EFFECTS)]


class _PlayerConfig(ctypes.Structure):
    _fields_ = [("rate", ctypes.c_uint32), ("stereo", ctypes.c_int), ("interpolation", ctypes.c_int),
                ("repeat", ctypes.c_uint32), ("forever", ctypes.c_int), ("separation", ctypes.c_uint),
                ("gain_db", ctypes.c_double), ("fade_seconds", ctypes.c_double)]


class _Position(ctypes.Structure):
    _fields_ = [("order", ctypes.c_uint), ("pattern", ctypes.c_uint), ("row", ctypes.c_uint),
                ("tick", ctypes.c_uint), ("speed", ctypes.c_uint), ("tempo", ctypes.c_uint),
                ("seconds", ctypes.c_double)]


class _ChannelView(ctypes.Structure):
    _fields_ = [("note", ctypes.c_int), ("sample", ctypes.c_int), ("volume", ctypes.c_uint),
                ("level", ctypes.c_double)]


_READ = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_SEEK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64)
_TELL = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)


class _Io(ctypes.Structure):
    _fields_ = [("read", _READ), ("seek", _SEEK), ("tell", _TELL), ("user", ctypes.c_void_p),
                ("size", ctypes.c_uint64)]


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


_m = ctypes.c_void_p
_version = _declare("ruzizi_version", ctypes.c_char_p)
_error_text = _declare("ruzizi_error_text", ctypes.c_char_p, ctypes.c_int)
_free = _declare("ruzizi_free", None, ctypes.c_void_p)
_load_memory = _declare("ruzizi_load_memory", _m, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, _c_int_p)
_load_path = _declare("ruzizi_load_path", _m, ctypes.c_char_p, ctypes.c_uint, _c_int_p)
_load_io = _declare("ruzizi_load_io", _m, ctypes.POINTER(_Io), ctypes.c_uint, _c_int_p)
_module_free = _declare("ruzizi_module_free", None, _m)
_probe = _declare("ruzizi_probe", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, _c_int_p, _c_int_p)
_format_name = _declare("ruzizi_format_name", ctypes.c_char_p, ctypes.c_int)
_title = _declare("ruzizi_module_title", ctypes.c_char_p, _m)
_type = _declare("ruzizi_module_type", ctypes.c_char_p, _m)
_format = _declare("ruzizi_module_format", ctypes.c_int, _m)
_channels = _declare("ruzizi_module_channels", ctypes.c_uint, _m)
_speed = _declare("ruzizi_module_initial_speed", ctypes.c_uint, _m)
_tempo = _declare("ruzizi_module_initial_tempo", ctypes.c_uint, _m)
_orders = _declare("ruzizi_module_orders", ctypes.c_uint, _m)
_order = _declare("ruzizi_module_order", ctypes.c_int, _m, ctypes.c_uint)
_patterns = _declare("ruzizi_module_patterns", ctypes.c_uint, _m)
_pattern_rows = _declare("ruzizi_module_pattern_rows", ctypes.c_uint, _m, ctypes.c_uint)
_samples = _declare("ruzizi_module_samples", ctypes.c_uint, _m)
_duration = _declare("ruzizi_module_duration", ctypes.c_double, _m)
_sample = _declare("ruzizi_module_sample", ctypes.c_int, _m, ctypes.c_uint, ctypes.POINTER(_SampleInfo), _c_int_p)
_cell = _declare("ruzizi_module_cell", ctypes.c_int, _m, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                 ctypes.POINTER(_Cell), _c_int_p)
_cell_text = _declare("ruzizi_module_cell_text", ctypes.c_int, _m, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                      ctypes.c_char_p, ctypes.c_size_t, _c_int_p)
_convert = _declare("ruzizi_convert", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint,
                    ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                    ctypes.POINTER(ctypes.c_void_p), _c_int_p)
_config_default = _declare("ruzizi_player_config_default", None, ctypes.POINTER(_PlayerConfig))
_player_open = _declare("ruzizi_player_open", ctypes.c_void_p, _m, ctypes.POINTER(_PlayerConfig), _c_int_p)
_player_free = _declare("ruzizi_player_free", None, ctypes.c_void_p)
_render = _declare("ruzizi_player_render", ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
_render_float = _declare("ruzizi_player_render_float", ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_size_t)
_ended = _declare("ruzizi_player_ended", ctypes.c_int, ctypes.c_void_p)
_seek_seconds = _declare("ruzizi_player_seek_seconds", ctypes.c_int, ctypes.c_void_p, ctypes.c_double, _c_int_p)
_seek_order = _declare("ruzizi_player_seek_order", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint,
                       _c_int_p)
_position = _declare("ruzizi_player_position", None, ctypes.c_void_p, ctypes.POINTER(_Position))
_player_channels = _declare("ruzizi_player_channels", ctypes.c_uint, ctypes.c_void_p)
_set_mute = _declare("ruzizi_player_set_mute", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, _c_int_p)
_set_volume = _declare("ruzizi_player_set_volume", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_double,
                       _c_int_p)
_set_gain = _declare("ruzizi_player_set_gain", ctypes.c_int, ctypes.c_void_p, ctypes.c_double, _c_int_p)
_channel = _declare("ruzizi_player_channel", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint,
                    ctypes.POINTER(_ChannelView), _c_int_p)
_render_length = _declare("ruzizi_render_length", ctypes.c_uint64, _m, ctypes.POINTER(_PlayerConfig),
                          ctypes.c_uint64)


class Error(Exception):
    """A failure of the library: `code` is its RUZIZI_ERROR_* number, the message its text."""

    def __init__(self, code):
        self.code = code
        super().__init__(_text(_error_text(code)))


def _text(raw):
    return raw.decode("latin-1") if raw is not None else ""


def _check(status, error):
    if not status:
        raise Error(error.value)


def version():
    """The library's version, "X.Y.Z"."""
    return _text(_version())


def _flags(untagged):
    return _UNTAGGED_MOD if untagged else 0


def convert(data, untagged=False, console=False):
    """Module bytes in, ORB bytes out: the bytes the command line writes for the same file.
    With console=True, returns (orb, text) with the text the command line prints."""
    data = bytes(data)
    orb, size, text, error = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_void_p(), ctypes.c_int()
    status = _convert(data, len(data), _flags(untagged), ctypes.byref(orb), ctypes.byref(size),
                      ctypes.byref(text) if console else None, ctypes.byref(error))
    try:
        _check(status, error)
        result = ctypes.string_at(orb, size.value)
        return (result, _text(ctypes.string_at(text))) if console else result
    finally:
        _free(orb)
        _free(text)


def probe(data, untagged=False):
    """The format a buffer holds ("MOD", "S3M", ... "ORB"), or None when no reader claims it."""
    data = bytes(data)
    format_, error = ctypes.c_int(), ctypes.c_int()
    if not _probe(data, len(data), _flags(untagged), ctypes.byref(format_), ctypes.byref(error)):
        return None
    return _text(_format_name(format_.value))


Sample = namedtuple("Sample", "name length loop_start loop_end frames base_rate volume flags")
Cell = namedtuple("Cell", "note instrument effects")
Position = namedtuple("Position", "order pattern row tick speed tempo seconds")
ChannelView = namedtuple("ChannelView", "note sample volume level")


class Module:
    """A loaded module: Module(bytes) loads from memory, Module(path) from a file, and
    Module(file_object) through its read, seek and tell."""

    def __init__(self, source, untagged=False):
        error = ctypes.c_int()
        flags = _flags(untagged)
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            handle = _load_memory(data, len(data), flags, ctypes.byref(error))
        elif isinstance(source, (str, os.PathLike)):
            handle = _load_path(os.fsencode(source), flags, ctypes.byref(error))
        else:
            handle = self._load_file_object(source, flags, error)
        if not handle:
            raise Error(error.value)
        self._handle = handle

    @staticmethod
    def _load_file_object(stream, flags, error):
        def read(_, buffer, size):
            try:
                chunk = stream.read(size)
            except Exception:  # noqa: BLE001 -- any failure of the caller's stream
                return _IO_ERROR
            ctypes.memmove(buffer, chunk, len(chunk))
            return len(chunk)

        def seek(_, offset):
            try:
                stream.seek(offset)
                return 0
            except Exception:  # noqa: BLE001
                return 1

        def tell(_):
            try:
                return stream.tell()
            except Exception:  # noqa: BLE001
                return -1

        size = _SIZE_UNKNOWN
        try:
            start = stream.tell()
            size = stream.seek(0, os.SEEK_END)
            stream.seek(start)
        except Exception:  # noqa: BLE001 -- a stream that cannot seek has no size to tell
            pass
        io = _Io(_READ(read), _SEEK(seek), _TELL(tell), None, size)
        return _load_io(ctypes.byref(io), flags, ctypes.byref(error))

    def close(self):
        if getattr(self, "_handle", None):
            _module_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    @property
    def title(self):
        return _text(_title(self._handle))

    @property
    def type(self):
        return _text(_type(self._handle))

    @property
    def format(self):
        return _text(_format_name(_format(self._handle)))

    @property
    def channels(self):
        return _channels(self._handle)

    @property
    def speed(self):
        return _speed(self._handle)

    @property
    def tempo(self):
        return _tempo(self._handle)

    @property
    def orders(self):
        """The order list: the pattern each position of the song plays."""
        return [_order(self._handle, i) for i in range(_orders(self._handle))]

    @property
    def patterns(self):
        """The row count of every pattern."""
        return [_pattern_rows(self._handle, p) for p in range(_patterns(self._handle))]

    @property
    def samples(self):
        result = []
        info, error = _SampleInfo(), ctypes.c_int()
        for i in range(_samples(self._handle)):
            _check(_sample(self._handle, i, ctypes.byref(info), ctypes.byref(error)), error)
            result.append(Sample(_text(info.name), info.length, info.loop_start, info.loop_end, info.frames,
                                 info.base_rate, info.volume, info.flags))
        return result

    @property
    def duration(self):
        """Seconds of one pass through the song."""
        return _duration(self._handle)

    def cell(self, pattern, row, channel):
        """Note (48 = C-4), instrument (from 0) and [(command, parameter)] of a cell; None for none."""
        cell, error = _Cell(), ctypes.c_int()
        _check(_cell(self._handle, pattern, row, channel, ctypes.byref(cell), ctypes.byref(error)), error)
        return Cell(cell.note if cell.note >= 0 else None, cell.instrument if cell.instrument >= 0 else None,
                    [(cell.effects[i].command, cell.effects[i].parameter) for i in range(cell.effect_count)])

    def cell_text(self, pattern, row, channel):
        """The cell as orbdump prints it."""
        text, error = ctypes.create_string_buffer(_CELL_TEXT_BYTES), ctypes.c_int()
        _check(_cell_text(self._handle, pattern, row, channel, text, len(text), ctypes.byref(error)), error)
        return _text(text.value)

    def player(self, rate=44100, stereo=True, interpolation=True, repeat=1, forever=False, separation=100,
               gain_db=0.0, fade_seconds=0.0):
        return Player(self, _config(rate, stereo, interpolation, repeat, forever, separation, gain_db, fade_seconds))

    def render_length(self, limit=2 ** 63, **settings):
        """Frames a player with these settings renders, at most `limit`."""
        config = _config(**settings)
        return _render_length(self._handle, ctypes.byref(config), limit)


def _config(rate=44100, stereo=True, interpolation=True, repeat=1, forever=False, separation=100, gain_db=0.0,
            fade_seconds=0.0):
    config = _PlayerConfig()
    _config_default(ctypes.byref(config))
    config.rate, config.stereo, config.interpolation = rate, int(bool(stereo)), int(bool(interpolation))
    config.repeat, config.forever, config.separation = repeat, int(bool(forever)), separation
    config.gain_db, config.fade_seconds = gain_db, fade_seconds
    return config


class Player:
    """Renders a module; made by Module.player(). It keeps its module alive."""

    def __init__(self, module, config):
        error = ctypes.c_int()
        handle = _player_open(module._handle, ctypes.byref(config), ctypes.byref(error))
        if not handle:
            raise Error(error.value)
        self._module = module
        self._handle = handle
        self._width = 2 if config.stereo else 1

    def close(self):
        if getattr(self, "_handle", None):
            _player_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()

    def render(self, frames):
        """Up to `frames` frames as array('f') of interleaved samples, fewer once the song ends."""
        out = array.array("f", bytes(4 * frames * self._width))
        address, _ = out.buffer_info()
        done = _render_float(self._handle, address, frames)
        del out[done * self._width:]
        return out

    def render_int16(self, frames):
        """The same as 16-bit samples, array('h')."""
        out = array.array("h", bytes(2 * frames * self._width))
        address, _ = out.buffer_info()
        done = _render(self._handle, address, frames)
        del out[done * self._width:]
        return out

    @property
    def ended(self):
        return bool(_ended(self._handle))

    def seek(self, seconds):
        error = ctypes.c_int()
        _check(_seek_seconds(self._handle, seconds, ctypes.byref(error)), error)

    def seek_order(self, order, row=0):
        error = ctypes.c_int()
        _check(_seek_order(self._handle, order, row, ctypes.byref(error)), error)

    @property
    def position(self):
        p = _Position()
        _position(self._handle, ctypes.byref(p))
        return Position(p.order, p.pattern, p.row, p.tick, p.speed, p.tempo, p.seconds)

    @property
    def channels(self):
        return _player_channels(self._handle)

    def mute(self, channel, on=True):
        error = ctypes.c_int()
        _check(_set_mute(self._handle, channel, int(bool(on)), ctypes.byref(error)), error)

    def volume(self, channel, volume):
        error = ctypes.c_int()
        _check(_set_volume(self._handle, channel, volume, ctypes.byref(error)), error)

    def gain(self, gain_db):
        error = ctypes.c_int()
        _check(_set_gain(self._handle, gain_db, ctypes.byref(error)), error)

    def channel(self, channel):
        view, error = _ChannelView(), ctypes.c_int()
        _check(_channel(self._handle, channel, ctypes.byref(view), ctypes.byref(error)), error)
        return ChannelView(view.note, view.sample, view.volume, view.level)
