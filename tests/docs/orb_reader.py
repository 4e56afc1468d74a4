#!/usr/bin/env python3
"""A small ORB reader, written from docs/orb-format.md alone, that prints a file in
orbdump's text form (tools/orbdump.md).

    orb_reader.py FILE.orb

It uses nothing but the standard library, reads the file front to back, checks every
count and length before it trusts it, and indexes nothing it has not checked.
"""
import sys

MAGIC = b"OR00"
HEADER_BYTES = 299
SAMPLE_FIXED_BYTES = 17
ORDER_ENTRIES = 256
PAN_ENTRIES = 32

SAMPLE_16BIT = 0x0001
SAMPLE_SIGNED = 0x0004
SAMPLE_LOOP = 0x0008

OP_NOTE = 1
OP_INSTRUMENT = 2
OP_EFFECT_0 = 3
OP_EFFECT_F = 18
OP_S3M_C = 19
OP_S3M_F = 22

NOTE_NAMES = ["C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"]
CELL_WIDTH = 22


class OrbError(Exception):
    pass


class Cursor:
    """Reads the file's bytes in order and refuses to step past their end."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n, what):
        if self.at + n > len(self.data):
            raise OrbError(f"{what} runs past the end of the file (offset {self.at})")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u8(self, what):
        return self.take(1, what)[0]

    def u16(self, what):
        return int.from_bytes(self.take(2, what), "little")

    def u32(self, what):
        return int.from_bytes(self.take(4, what), "little")

    def string(self, what):
        n = self.u16(what + " length")
        return self.take(n, what) if n else None


def track_well_formed(track):
    """Every record stays inside the track, and the terminator is its last byte."""
    at = 0
    while at < len(track) and track[at] != 0:
        size = track[at] & 0x1F
        if size == 0 or at + size >= len(track):
            return False
        at += size
    return at == len(track) - 1


def read_orb(data):
    c = Cursor(data)
    if c.take(4, "magic") != MAGIC:
        raise OrbError("not an ORB file")
    m = {}
    m["channels"] = c.u8("channel_count")
    m["song_length"] = c.u16("song_length")
    m["patterns"] = c.u16("pattern_count")
    m["track_count"] = c.u16("track_count")
    m["sample_count"] = c.u16("sample_count")
    m["speed"] = c.u8("initial_speed")
    m["tempo"] = c.u8("initial_tempo")
    m["positions"] = c.take(ORDER_ENTRIES, "positions")
    m["panning"] = c.take(PAN_ENTRIES, "panning")
    if m["channels"] > PAN_ENTRIES:
        raise OrbError(f"{m['channels']} channels, more than the 32 a module can have")
    m["title"] = c.string("title")
    m["mod_type"] = c.string("mod_type")

    samples = []
    for i in range(m["sample_count"]):
        what = f"sample {i}"
        s = {
            "rate": c.u16(what),
            "volume": c.u8(what),
            "length": c.u32(what),
            "loop_start": c.u32(what),
            "loop_end": c.u32(what),
            "flags": c.u16(what),
        }
        s["name"] = c.string(what + " name")
        samples.append(s)
    m["samples"] = samples

    m["pattern_rows"] = c.take(m["patterns"], "pattern_rows")
    entries = m["patterns"] * m["channels"]
    m["pattern_tracks"] = [c.u16("pattern_tracks") for _ in range(entries)]

    tracks = []
    for k in range(m["track_count"]):
        n = c.u16(f"track {k} length")
        if n == 0:
            tracks.append(None)
            continue
        track = c.take(n, f"track {k}")
        if not track_well_formed(track):
            raise OrbError(f"track {k} is not well formed")
        tracks.append(track)
    m["tracks"] = tracks

    m["sample_data_at"] = c.at
    m["sample_data_bytes"] = sum(s["length"] * (2 if s["flags"] & SAMPLE_16BIT else 1) for s in samples)
    if c.at + m["sample_data_bytes"] > len(data):
        raise OrbError("the sample data end before the file says")
    return m


def row_events(track, row):
    """The event bytes of row `row`, or None when the track ends before it."""
    at = 0
    left = row
    while track[at] != 0:
        header = track[at]
        size = header & 0x1F
        left -= (header >> 5) + 1
        if left < 0:
            return track[at + 1:at + size]
        at += size
    return None


def note_name(n):
    if n >= 120:
        return f"N{n:02X}"
    return f"{NOTE_NAMES[n % 12]}{n // 12}"


def effect_text(opcode, operand):
    if OP_EFFECT_0 <= opcode <= OP_EFFECT_F:
        return f"{opcode - OP_EFFECT_0:X}{operand:02X}"
    return f"s{'CDEF'[opcode - OP_S3M_C]}{operand:02X}"


def format_cell(events):
    """The 22-character cell and the words that did not fit it."""
    note = instrument = None
    effects = []
    extra = []
    i = 0
    while i < len(events):
        opcode = events[i]
        i += 1
        if opcode == 0:
            break
        if opcode > OP_S3M_F:
            extra.append(f"?{opcode:02X}")
            continue
        # An operand missing at the record's end reads as 0.
        operand = events[i] if i < len(events) else 0
        i += 1
        if opcode == OP_NOTE:
            if note is None:
                note = note_name(operand)
            else:
                extra.append(note_name(operand))
        elif opcode == OP_INSTRUMENT:
            if instrument is None:
                instrument = f"{operand + 1:03d}"
            else:
                extra.append(f"i{operand + 1:03d}")
        elif len(effects) < 3:
            effects.append(effect_text(opcode, operand))
        else:
            extra.append(effect_text(opcode, operand))
    slots = [(" " + e if e[0] != "s" else e) for e in effects] + [" ..."] * (3 - len(effects))
    cell = f"{note or '...'} {instrument or '...'} " + " ".join(slots)
    return cell, extra


def sample_flags(flags):
    words = [w for bit, w in ((SAMPLE_16BIT, "16bit"), (SAMPLE_SIGNED, "signed"), (SAMPLE_LOOP, "loop")) if flags & bit]
    other = flags & ~(SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP)
    if other:
        words.append(f"0x{other:04x}")
    return " ".join(words) or "-"


def shown_name(name):
    if name is None:
        return ""
    out = []
    for b in name:
        if b == 0x5C:
            out.append("\\\\")
        elif 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out)


def text_or_null(field):
    return field.decode("latin-1") if field else "(null)"


def dump(m):
    lines = []
    add = lines.append
    add(f"Title     : {text_or_null(m['title'])}")
    add(f"ModType   : {text_or_null(m['mod_type'])}")
    add(f"Channels  : {m['channels']}")
    add(f"Patterns  : {m['patterns']}")
    add(f"Songlength: {m['song_length']}")
    distinct = len({t for t in m["tracks"] if t is not None}) + sum(1 for t in m["tracks"] if t is None)
    add(f"Tracks    : {distinct} distinct")
    add(f"Samples   : {m['sample_count']}")
    add(f"Speed     : {m['speed']}")
    add(f"Tempo     : {m['tempo']}")
    orders = list(m["positions"][:min(m["song_length"], ORDER_ENTRIES)])
    chunks = [orders[i:i + 16] for i in range(0, len(orders), 16)] or [[]]
    for i, chunk in enumerate(chunks):
        prefix = "Orders    :" if i == 0 else " " * 11
        add((prefix + " " + " ".join(str(p) for p in chunk)).rstrip())
    if m["song_length"] > ORDER_ENTRIES:
        add(" " * 12 + "(the order list ends after 256 entries)")
    add("Panning   : " + " ".join(str(p) for p in m["panning"][:m["channels"]]))
    add(f"Sampledata: {m['sample_data_bytes']} bytes")
    add("")

    add(f"{'No':>5} {'Length':>10} {'LoopStart':>10} {'LoopEnd':>10} {'Rate':>5} {'Vol':>3} {'Flags':<17} Name")
    for i, s in enumerate(m["samples"]):
        add(f"{i + 1:5d} {s['length']:10d} {s['loop_start']:10d} {s['loop_end']:10d} {s['rate']:5d} "
            f"{s['volume']:3d} {sample_flags(s['flags']):<17} {shown_name(s['name'])}".rstrip())
    add("")

    channels = m["channels"]
    for p in range(m["patterns"]):
        rows = m["pattern_rows"][p] + 1
        add(f"Pattern {p}: {rows} rows")
        for row in range(rows):
            line = f"{row:03d}"
            overflow = []
            for ch in range(channels):
                number = m["pattern_tracks"][p * channels + ch]
                if number >= len(m["tracks"]):
                    cell = f"(no track {number})"
                elif m["tracks"][number] is None:
                    cell = "(null track)"
                else:
                    events = row_events(m["tracks"][number], row)
                    if events is None:
                        cell = "(track ended)"
                    else:
                        cell, extra = format_cell(events)
                        if extra:
                            overflow.append(f"    + channel {ch + 1}: " + " ".join(extra))
                line += " | " + cell.ljust(CELL_WIDTH)
            add(line.rstrip())
            lines.extend(overflow)
        add("")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) != 2:
        print("Usage: orb_reader.py FILE.orb")
        return 1
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
        sys.stdout.write(dump(read_orb(data)))
    except (OSError, OrbError) as e:
        print(f"orb_reader: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
