// RUZIZI in JavaScript: tracker modules (MOD, MTM, S3M, ULT, FAR, 669) and ORB files
// converted, inspected and played, in browsers, workers, AudioWorklets and Node.
//
//     import * as ruzizi from "./ruzizi.mjs";
//     await ruzizi.init();
//     const { orb, messages } = ruzizi.convert(bytes);
//     const song = ruzizi.load(bytes);
//     const player = song.player({ rate: 48000, repeat: "forever" });
//     const [left, right] = player.render(1024);
//     song.free();
//
// Failures throw an Error whose message is the library's own text, for instance
// "Unknown type of module"; a file over 64 MiB is refused before it is read.

/** The bytes of a file. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

export interface LoadOptions {
    /** Accept untagged 15-sample MODs (Soundtracker songs); off by default. */
    untagged?: boolean;
}

/**
 * Loads ruzizi.wasm; every other call needs it done. Given bytes are used as they are
 * (an AudioWorklet has no fetch); without them the file beside ruzizi.mjs is fetched,
 * or read from the file system under Node. Later calls return the same promise.
 */
export function init(wasmBinary?: ArrayBuffer | Uint8Array): Promise<void>;

export interface Conversion {
    /** The ORB file, byte for byte what the command line writes. */
    orb: Uint8Array;
    /** The text the command line prints: banner, summary, "Optimized ..." lines. */
    messages: string;
}

export interface ConvertError extends Error {
    /** What the converter printed before the error. */
    messages?: string;
}

/** Module bytes in, ORB bytes out. Throws a ConvertError with the converter's own text. */
export function convert(data: Bytes, options?: LoadOptions): Conversion;

/** Loads a module with its sample data; the bytes may be reused at once. */
export function load(data: Bytes, options?: LoadOptions): TrackerModule;

export interface TrackerModule {
    /** Texts hold the file's bytes, one character each. */
    readonly title: string;
    /** The tracker type, e.g. "Protracker". */
    readonly type: string;
    /** "MOD", "MTM", "S3M", "ULT", "FAR", "669" or "ORB". */
    readonly format: string;
    readonly channels: number;
    /** Initial ticks per row and beats per minute. */
    readonly speed: number;
    readonly tempo: number;
    /** Entries of the order list that make up the song, and the pattern each plays. */
    readonly orders: number;
    readonly orderList: readonly number[];
    readonly patterns: number;
    readonly samples: number;
    /** Seconds of one pass through the song. */
    readonly duration: number;
    /** Rows of a pattern, 0 for a pattern the module does not have. */
    patternRows(pattern: number): number;
    /** A pattern's cells as orbdump prints them: one array of channel texts a row. */
    pattern(index: number): string[][];
    player(options?: PlayerOptions): Player;
    /** Releases the module and every player opened on it. */
    free(): void;
}

export interface PlayerOptions {
    /** Output frames per second, 8000 to 192000; 44100. */
    rate?: number;
    /** Two outputs (true) or one; true. */
    stereo?: boolean;
    /** "linear" (the default) or "none". */
    interpolation?: "none" | "linear";
    /** Stereo separation in percent, 0 to 100; 100. */
    separation?: number;
    /** Gain in dB on the default mix level; 0. */
    gain?: number;
    /** Passes through the song (1), or "forever": the song goes on at its jump target. */
    repeat?: number | "forever";
}

export interface Position {
    /** Index into the order list, the pattern it plays, the row and the tick in it. */
    order: number;
    pattern: number;
    row: number;
    tick: number;
    /** Ticks per row and beats per minute. */
    speed: number;
    tempo: number;
    /** Song time within the current pass; a seek sets it. */
    seconds: number;
}

export interface Player {
    /**
     * Up to `frames` frames, planar: [left, right], or [mono] for one output. Shorter
     * only once the song has ended. Values are the 16-bit mix / 32768, not clipped.
     */
    render(frames: number): Float32Array[];
    /** Continues at a time of the song, within one tick. */
    seek(seconds: number): void;
    /** Continues at an order and row. */
    seekOrder(order: number, row?: number): void;
    /** Where the next frame comes from. */
    readonly position: Position;
    mute(channel: number, on?: boolean): void;
    /** True once render has given the song's last frame. */
    readonly ended: boolean;
    free(): void;
}
