
// The JavaScript interface over the C interface (ruzizi_c.h), for browsers, workers,
// AudioWorklets and Node alike. It follows Emscripten's loader in ruzizi.mjs, whose
// factory is createRuzizi, and comes before locate.js. ruzizi.d.mts describes it.
// The build minifies it with Emscripten's own minifier, which takes every construct
// but import.meta: that one lives in locate.js.

// Larger files are refused before anything is copied: a module of that size is not a
// tracker module, and the copy would take the page's memory with it.
const MOST_FILE_BYTES = 64 * 1024 * 1024;
const MOST_FILE_TEXT = "File too large: the limit is 64 MiB";

// Out parameters and structs of the calls, in one block taken at start-up. The offsets
// are the wasm32 layout that glue.c holds the header to.
const SCRATCH_BYTES = 256;
const ERROR_AT = 0;
const ORB_AT = 4;
const ORB_SIZE_AT = 8;
const CONSOLE_AT = 12;
const CONFIG_AT = 16;
const POSITION_AT = 80;
const CELL_TEXT_AT = 144;
const CELL_TEXT_BYTES = 64;
const INTERPOLATION = { none: 0, linear: 1 };

let wasm = null;
let scratch = 0;
let starting = null;

// Loads ruzizi.wasm once; the other calls need it done. Bytes handed in are used as
// they are (an AudioWorklet has no fetch); otherwise the file beside this module is
// read, from the file system under Node.
export function init(wasmBinary) {
    if (starting === null) {
        starting = (async () => {
            const bytes = wasmBinary !== undefined ? wasmBinary : await read_wasm_file();
            // With a locateFile, Emscripten's loader names the wasm file without the URL
            // class, which an AudioWorklet lacks; with the bytes given it reads nothing.
            const instance = await createRuzizi({ wasmBinary: bytes, locateFile: (path) => path });
            scratch = instance._malloc(SCRATCH_BYTES);
            if (scratch === 0) throw new Error("Failed allocating structure");
            wasm = instance;
        })();
        starting.catch(() => { starting = null; });
    }
    return starting;
}

async function read_wasm_file() {
    const url = wasm_file_url();
    if (typeof process === "object" && process.versions !== undefined && process.versions.node !== undefined) {
        const { readFile } = await import("node:fs/promises");
        return readFile(url);
    }
    const response = await fetch(url);
    if (!response.ok) throw new Error(`Could not load ${url}: ${response.status}`);
    return response.arrayBuffer();
}

function ready() {
    if (wasm === null) throw new Error("ruzizi: await init() before the first call");
    return wasm;
}

function u32(at) { return wasm.HEAPU32[at >>> 2]; }

// Texts of modules are bytes in the tracker's own code page: each byte becomes the
// character of the same number, so that nothing is lost and every scope can decode
// them (an AudioWorklet has no TextDecoder).
function c_text(at) {
    const heap = wasm.HEAPU8;
    let end = at;
    while (heap[end] !== 0) ++end;
    let text = "";
    for (let i = at; i < end; i += 4096) {
        text += String.fromCharCode.apply(null, heap.subarray(i, Math.min(end, i + 4096)));
    }
    return text;
}

function error_text(code) { return c_text(wasm._ruzizi_error_text(code)); }

function failure() { return new Error(error_text(wasm.HEAP32[(scratch + ERROR_AT) >>> 2])); }

function bytes_of(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError("ruzizi: expected the file's bytes (Uint8Array or ArrayBuffer)");
}

// The bytes copied into wasm memory for the length of `use`.
function with_copy(data, use) {
    const bytes = bytes_of(data);
    if (bytes.length > MOST_FILE_BYTES) throw new Error(MOST_FILE_TEXT);
    const at = wasm._malloc(Math.max(bytes.length, 1));
    if (at === 0) throw new Error(error_text(1));
    try {
        wasm.HEAPU8.set(bytes, at);
        return use(at, bytes.length);
    } finally {
        wasm._free(at);
    }
}

function flags_of(options) { return options !== undefined && options.untagged ? 1 : 0; }

// Module bytes in, ORB bytes out, with the text the command line prints on the way.
// A failure throws an Error with the converter's own text; its `messages` hold what
// came before.
export function convert(data, options) {
    ready();
    return with_copy(data, (at, size) => {
        const ok = wasm._ruzizi_convert(at, size, flags_of(options), scratch + ORB_AT, scratch + ORB_SIZE_AT,
                                        scratch + CONSOLE_AT, scratch + ERROR_AT);
        const console_at = u32(scratch + CONSOLE_AT);
        const messages = console_at !== 0 ? c_text(console_at) : "";
        wasm._ruzizi_free(console_at);
        if (!ok) {
            const error = failure();
            error.messages = messages;
            throw error;
        }
        const orb_at = u32(scratch + ORB_AT);
        const orb = wasm.HEAPU8.slice(orb_at, orb_at + u32(scratch + ORB_SIZE_AT));
        wasm._ruzizi_free(orb_at);
        return { orb, messages };
    });
}

// A loaded module with its metadata; free() releases it and its players.
export function load(data, options) {
    ready();
    const handle = with_copy(data, (at, size) => wasm._ruzizi_load_memory(at, size, flags_of(options), scratch + ERROR_AT));
    if (handle === 0) throw failure();
    return new TrackerModule(handle);
}

class TrackerModule {
    constructor(handle) {
        this._handle = handle;
        this._players = new Set();
        this.title = c_text(wasm._ruzizi_module_title(handle));
        this.type = c_text(wasm._ruzizi_module_type(handle));
        this.format = c_text(wasm._ruzizi_format_name(wasm._ruzizi_module_format(handle)));
        this.channels = wasm._ruzizi_module_channels(handle);
        this.speed = wasm._ruzizi_module_initial_speed(handle);
        this.tempo = wasm._ruzizi_module_initial_tempo(handle);
        this.orders = wasm._ruzizi_module_orders(handle);
        this.orderList = Array.from({ length: this.orders }, (_, i) => wasm._ruzizi_module_order(handle, i));
        this.patterns = wasm._ruzizi_module_patterns(handle);
        this.samples = wasm._ruzizi_module_samples(handle);
        this.duration = wasm._ruzizi_module_duration(handle);
    }

    _live() {
        if (this._handle === 0) throw new Error("ruzizi: the module was freed");
        return this._handle;
    }

    patternRows(pattern) { return wasm._ruzizi_module_pattern_rows(this._live(), pattern); }

    // The pattern's cells as orbdump prints them: one array of channel texts a row.
    pattern(index) {
        const handle = this._live();
        const rows = wasm._ruzizi_module_pattern_rows(handle, index);
        if (rows === 0) throw new Error(`ruzizi: the module has no pattern ${index}`);
        const text_at = scratch + CELL_TEXT_AT;
        const grid = [];
        for (let row = 0; row < rows; ++row) {
            const cells = [];
            for (let channel = 0; channel < this.channels; ++channel) {
                if (!wasm._ruzizi_module_cell_text(handle, index, row, channel, text_at, CELL_TEXT_BYTES, scratch + ERROR_AT)) {
                    throw failure();
                }
                cells.push(c_text(text_at));
            }
            grid.push(cells);
        }
        return grid;
    }

    player(options = {}) {
        const handle = this._live();
        const config = scratch + CONFIG_AT;
        wasm._ruzizi_player_config_default(config);
        const { rate, stereo, interpolation, separation, gain, repeat } = options;
        if (rate !== undefined) wasm.HEAPU32[config >>> 2] = rate;
        if (stereo !== undefined) wasm.HEAP32[(config + 4) >>> 2] = stereo ? 1 : 0;
        if (interpolation !== undefined) {
            if (!(interpolation in INTERPOLATION)) throw new Error('ruzizi: interpolation is "none" or "linear"');
            wasm.HEAP32[(config + 8) >>> 2] = INTERPOLATION[interpolation];
        }
        if (repeat === "forever") {
            wasm.HEAP32[(config + 16) >>> 2] = 1;
        } else if (repeat !== undefined) {
            if (!Number.isInteger(repeat) || repeat < 1 || repeat > 0xffffffff) {
                throw new Error('ruzizi: repeat is a count of passes or "forever"');
            }
            wasm.HEAPU32[(config + 12) >>> 2] = repeat;
        }
        if (separation !== undefined) wasm.HEAPU32[(config + 20) >>> 2] = separation;
        if (gain !== undefined) wasm.HEAPF64[(config + 24) >>> 3] = gain;
        const player = wasm._ruzizi_player_open(handle, config, scratch + ERROR_AT);
        if (player === 0) throw failure();
        const made = new Player(this, player, wasm.HEAP32[(config + 4) >>> 2] ? 2 : 1);
        this._players.add(made);
        return made;
    }

    free() {
        if (this._handle === 0) return;
        for (const player of this._players) player.free();
        wasm._ruzizi_module_free(this._handle);
        this._handle = 0;
    }
}

class Player {
    constructor(module, handle, channels) {
        this._module = module;
        this._handle = handle;
        this._outputs = channels;
        this._buffer = 0;
        this._buffer_frames = 0;
    }

    _live() {
        if (this._handle === 0) throw new Error("ruzizi: the player was freed");
        return this._handle;
    }

    // Up to `frames` frames as planar Float32Arrays, [left, right] or [mono]; shorter
    // only once the song has ended.
    render(frames) {
        const handle = this._live();
        if (frames > this._buffer_frames) {
            // The mix, interleaved, then the two channels.
            const at = wasm._malloc(frames * 4 * 4);
            if (at === 0) throw new Error(error_text(1));
            wasm._free(this._buffer);
            this._buffer = at;
            this._buffer_frames = frames;
        }
        const mix = this._buffer;
        if (this._outputs === 1) {
            const made = wasm._ruzizi_player_render_float(handle, mix, frames);
            return [wasm.HEAPF32.slice(mix >>> 2, (mix >>> 2) + made)];
        }
        // The two channels are rendered next to each other, so that one copy takes both
        // into one buffer of their own.
        const left = mix + frames * 8;
        const made = wasm._ruzizi_web_render_planar(handle, mix, left, frames);
        const both = wasm.HEAPF32.slice(left >>> 2, (left >>> 2) + 2 * made);
        return [both.subarray(0, made), both.subarray(made)];
    }

    seek(seconds) {
        if (!wasm._ruzizi_player_seek_seconds(this._live(), seconds, scratch + ERROR_AT)) throw failure();
    }

    seekOrder(order, row = 0) {
        if (!wasm._ruzizi_player_seek_order(this._live(), order, row, scratch + ERROR_AT)) throw failure();
    }

    get position() {
        const at = scratch + POSITION_AT;
        wasm._ruzizi_player_position(this._live(), at);
        const word = (i) => wasm.HEAPU32[(at >>> 2) + i];
        return {
            order: word(0), pattern: word(1), row: word(2), tick: word(3), speed: word(4), tempo: word(5),
            seconds: wasm.HEAPF64[(at + 24) >>> 3],
        };
    }

    mute(channel, on = true) {
        if (!wasm._ruzizi_player_set_mute(this._live(), channel, on ? 1 : 0, scratch + ERROR_AT)) throw failure();
    }

    get ended() { return wasm._ruzizi_player_ended(this._live()) !== 0; }

    free() {
        if (this._handle === 0) return;
        wasm._ruzizi_player_free(this._handle);
        wasm._free(this._buffer);
        this._handle = 0;
        this._module._players.delete(this);
    }
}
