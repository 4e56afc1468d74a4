// The JavaScript interface under Node, against the native converter and library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir, stat, writeFile } from "node:fs/promises";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";

import {
    CORPUS, EXAMPLE, OTHER_FORMATS, OUTPUT, RENDER, RENDER_SECONDS, SITE, error_line, largest_difference, native_convert,
    native_render,
} from "./support.mjs";

const ruzizi = await import(pathToFileURL(join(SITE, "ruzizi.mjs")).href);
await ruzizi.init();

test("ruzizi.wasm and ruzizi.mjs take less than 250 KB together", async () => {
    const sizes = await Promise.all(["ruzizi.wasm", "ruzizi.mjs"].map(async (name) => (await stat(join(SITE, name))).size));
    assert.ok(sizes[0] + sizes[1] < 250_000, `${sizes[0]} + ${sizes[1]} bytes`);
});

test("convert gives the command line's bytes and messages", async () => {
    for (const path of [EXAMPLE, ...OTHER_FORMATS]) {
        const native = await native_convert(path);
        assert.ok(native.orb !== null, `${path} converts on the command line`);
        const { orb, messages } = ruzizi.convert(await readFile(path));
        assert.deepEqual(orb, native.orb, basename(path));
        assert.ok(native.stdout.startsWith(messages), `${basename(path)}: ${JSON.stringify(messages)}`);
    }
});

test("the Node script converts a file as the command line does", async () => {
    const script = join(SITE, "convert.mjs");
    const target = join(OUTPUT, "example-node.orb");
    const run = promisify(execFile);
    const { stdout } = await run(process.execPath, [script, EXAMPLE, target], { encoding: "latin1" });
    const native = await native_convert(EXAMPLE);
    assert.deepEqual(new Uint8Array(await readFile(target)), native.orb);
    assert.ok(native.stdout.startsWith(stdout) && stdout.includes("Songlength: 4"), stdout);
    await assert.rejects(run(process.execPath, [script, join(SITE, "style.css"), target]),
                         (failure) => failure.code === 1 && failure.stderr.endsWith(": Unknown type of module\n"));
    assert.deepEqual(new Uint8Array(await readFile(target)), native.orb, "a failed run leaves the target alone");
});

test("every corpus file converts, or fails, as on the command line, and what converts plays", async () => {
    const names = (await readdir(CORPUS)).filter((name) => name !== "README.md").sort();
    assert.ok(names.length > 100, `${names.length} corpus files`);
    for (const name of names) {
        const path = join(CORPUS, name);
        const bytes = await readFile(path);
        const native = await native_convert(path);
        if (native.orb === null) {
            assert.throws(() => ruzizi.convert(bytes), { message: error_line(native.stdout) }, name);
            continue;
        }
        assert.deepEqual(ruzizi.convert(bytes).orb, native.orb, name);
        const song = ruzizi.load(bytes);
        const [left] = song.player(RENDER).render(RENDER.rate);
        song.free();
        assert.ok(left.length > 0 && left.every(Number.isFinite), name);
    }
});

test("a file no reader takes, a truncated module and a file over 64 MiB fail with their texts", async () => {
    const text = await readFile(join(SITE, "index.html"));
    const truncated = (await readFile(EXAMPLE)).subarray(0, 1500);
    const cases = [
        { what: "text", bytes: text, want: "Unknown type of module" },
        { what: "truncated", bytes: truncated, want: error_line((await native_convert_bytes(truncated)).stdout) },
    ];
    for (const { what, bytes, want } of cases) {
        assert.ok(want !== null, what);
        assert.throws(() => ruzizi.convert(bytes), { message: want }, what);
        assert.throws(() => ruzizi.load(bytes), { message: want }, what);
    }
    const huge = new Uint8Array(64 * 1024 * 1024 + 1);
    assert.throws(() => ruzizi.convert(huge), { message: "File too large: the limit is 64 MiB" });
    assert.throws(() => ruzizi.load(huge), { message: "File too large: the limit is 64 MiB" });
    const example = await readFile(EXAMPLE);
    assert.doesNotThrow(() => ruzizi.load(example).free(), "the interface goes on working");
});

// The native converter on bytes the tests made.
async function native_convert_bytes(bytes) {
    const path = join(OUTPUT, "truncated.mod");
    await writeFile(path, bytes);
    return native_convert(path);
}

test("the module's metadata and pattern cells", async () => {
    const song = ruzizi.load(await readFile(EXAMPLE));
    try {
        assert.equal(song.title, "ruzizi example");
        assert.equal(song.type, "Protracker");
        assert.equal(song.format, "MOD");
        assert.equal(song.channels, 4);
        assert.deepEqual(song.orderList, [0, 1, 0, 2]);
        assert.equal(song.patterns, 3);
        assert.equal(song.patternRows(0), 64);
        assert.ok(Math.abs(song.duration - 30.72) < 1e-6, String(song.duration));
        const grid = song.pattern(0);
        assert.equal(grid.length, 64);
        assert.deepEqual(grid[0], ["E-4 001  ...  ...  ...", "C-3 001  F06  ...  ...", "C-4 002  C40  ...  ...",
                                   "... ...  ...  ...  ..."]);
        assert.throws(() => song.pattern(3), /no pattern 3/);
    } finally {
        song.free();
    }
});

test("10 seconds rendered equal the native library's float render", async () => {
    for (const path of [EXAMPLE, ...OTHER_FORMATS.slice(0, 2)]) {
        const native = await native_render(path, join(OUTPUT, `${basename(path)}.f32`));
        const song = ruzizi.load(await readFile(path));
        const player = song.player(RENDER);
        const planar = player.render(RENDER.rate * RENDER_SECONDS);
        song.free();
        assert.equal(planar[0].length, RENDER.rate * RENDER_SECONDS, `${basename(path)} lasts 10 s`);
        assert.ok(largest_difference(planar, native) <= 1e-6, basename(path));
    }
});

test("the player's settings and controls reach the library", async () => {
    const song = ruzizi.load(await readFile(EXAMPLE));
    try {
        const frames = 44100;
        const plain = song.player(RENDER).render(frames);
        const mono = song.player({ ...RENDER, stereo: false }).render(frames);
        assert.equal(mono.length, 1);
        assert.equal(mono[0].length, frames);
        const muted = song.player(RENDER);
        muted.mute(0, true);
        assert.ok(largest_difference(muted.render(frames), interleave(plain)) > 0, "a muted channel is silent");

        const seeking = song.player(RENDER);
        seeking.seek(12.5);
        assert.ok(Math.abs(seeking.position.seconds - 12.5) < 0.1, JSON.stringify(seeking.position));
        seeking.seekOrder(2, 0);
        seeking.render(1);
        assert.deepEqual([seeking.position.order, seeking.position.row], [2, 0]);

        const once = song.player(RENDER);
        const forever = song.player({ ...RENDER, repeat: "forever" });
        const beyond = Math.ceil((song.duration + 1) * RENDER.rate);
        assert.ok(once.render(beyond)[0].length < beyond && once.ended);
        assert.equal(forever.render(beyond)[0].length, beyond);
        assert.equal(forever.ended, false);
        assert.throws(() => song.player({ repeat: 0 }), /repeat/);
        assert.throws(() => song.player({ rate: 1000 }), { message: "Invalid argument" });
    } finally {
        song.free();
    }
    assert.throws(() => song.player(), /freed/);
});

function interleave([left, right]) {
    const out = new Float32Array(left.length * 2);
    left.forEach((value, i) => { out[2 * i] = value; out[2 * i + 1] = right[i]; });
    return out;
}
