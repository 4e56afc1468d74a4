// Rendering speed of the WebAssembly build under Node against the native library: every
// corpus song that loads, its first SECONDS (or all of it when shorter) rendered at
// 44100 Hz stereo with linear interpolation in blocks of 4096 frames, as native_render
// renders them natively. Only the render calls are timed, each side's best of RUNS,
// after one untimed run of the web build.
//
//     web/test.sh (or the builds it makes), then
//     node bench/web_render.mjs [SITE [NATIVE]]
//
// SITE holds ruzizi.mjs (build-web/web/site), NATIVE the native build with
// native_render (build-web-native).
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const ROOT = new URL("..", import.meta.url).pathname;
const SITE = process.argv[2] ?? join(ROOT, "build-web", "web", "site");
const NATIVE = process.argv[3] ?? join(ROOT, "build-web-native");
const CORPUS = join(ROOT, "tests", "corpus");
const SECONDS = 30;
const RUNS = 5;
const BLOCK = 4096;
const RATE = 44100;

const ruzizi = await import(pathToFileURL(join(SITE, "ruzizi.mjs")).href);
await ruzizi.init();

function web_seconds(bytes, frames) {
    const song = ruzizi.load(bytes);
    try {
        const player = song.player({ rate: RATE, stereo: true, interpolation: "linear", repeat: 1 });
        let made = 0;
        const start = process.hrtime.bigint();
        while (made < frames) {
            const got = player.render(Math.min(BLOCK, frames - made))[0].length;
            if (got === 0) break;
            made += got;
        }
        return Number(process.hrtime.bigint() - start) / 1e9;
    } finally {
        song.free();
    }
}

function native_seconds(path, seconds) {
    const out = execFileSync(join(NATIVE, "native_render"), ["--time", path, String(seconds)], { encoding: "utf8" });
    return Number(out.split(" ")[0]);
}

const best = (measure) => Math.min(...Array.from({ length: RUNS }, measure));
const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const rows = [];
for (const name of readdirSync(CORPUS).sort()) {
    const path = join(CORPUS, name);
    const bytes = readFileSync(path);
    let duration;
    try {
        const song = ruzizi.load(bytes);
        duration = song.duration;
        song.free();
    } catch {
        continue;
    }
    const seconds = Math.min(SECONDS, duration);
    if (seconds < 1) continue;
    const frames = Math.round(seconds * RATE);
    web_seconds(bytes, frames);  // once untimed: the engine compiles the hot code meanwhile
    const web = best(() => web_seconds(bytes, frames));
    const native = best(() => native_seconds(path, frames / RATE));
    rows.push({ name, seconds, web, native, ratio: web / native });
}

console.log("song                                          song s   web ms  native ms  web/native");
for (const r of rows) {
    console.log(`${r.name.padEnd(44)} ${r.seconds.toFixed(1).padStart(7)} ${(r.web * 1e3).toFixed(2).padStart(8)} ` +
                `${(r.native * 1e3).toFixed(2).padStart(10)} ${r.ratio.toFixed(2).padStart(11)}`);
}
// The corpus's m- and p- files are full songs; the rest are short test modules, where
// the native render costs under a nanosecond a frame and the copy out of WebAssembly
// memory weighs most.
const full = rows.filter((r) => /^[mp]-/.test(r.name));
console.log(`${rows.length} corpus files: median web/native ${median(rows.map((r) => r.ratio)).toFixed(2)}; ` +
            `${full.length} full songs: ${median(full.map((r) => r.ratio)).toFixed(2)} (target at most 3); ` +
            `the web build renders ${median(rows.map((r) => r.seconds / r.web)).toFixed(0)} times real time (median)`);
