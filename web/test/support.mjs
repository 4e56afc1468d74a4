// What the web tests share: where things are (test.sh sets it), the native converter's
// and the native library's results to compare with, and the corpus songs they use.
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

function setting(name) {
    const value = process.env[name];
    if (value === undefined) throw new Error(`${name} is not set: run the web tests through web/test.sh`);
    return value;
}

export const ROOT = setting("RUZIZI_ROOT");
export const SITE = setting("RUZIZI_SITE");
export const NATIVE = setting("RUZIZI_NATIVE");
export const OUTPUT = setting("RUZIZI_TEST_OUTPUT");
export const EXAMPLE = join(ROOT, "examples", "example.mod");
export const CORPUS = join(ROOT, "tests", "corpus");
// One song of every format but MOD.
export const OTHER_FORMATS = ["m-inside_out.s3m", "m-fall1.mtm", "m-cybocult.ult", "m-thunddrm.far", "m-sonic_boom.669"]
    .map((name) => join(CORPUS, name));
// Settings of every render the tests compare, as native_render uses them.
export const RENDER = { rate: 44100, stereo: true, interpolation: "linear", repeat: 1 };
export const RENDER_SECONDS = 10;

// What the command line makes of a file: its ORB bytes (null when it fails) and what it
// printed.
export async function native_convert(path) {
    const folder = await mkdtemp(join(tmpdir(), "ruzizi-web-"));
    try {
        const orb = join(folder, "out.orb");
        let stdout;
        try {
            ({ stdout } = await run(join(NATIVE, "ruzizi"), [path, orb], { encoding: "latin1" }));
        } catch (failure) {
            return { orb: null, stdout: failure.stdout };
        }
        return { orb: new Uint8Array(await readFile(orb)), stdout };
    } finally {
        await rm(folder, { recursive: true, force: true });
    }
}

// The converter's error text, from its "Korvid Error: ..." line.
export function error_line(stdout) {
    const line = stdout.split("\n").find((text) => text.includes("Error: "));
    return line === undefined ? null : line.slice(line.indexOf("Error: ") + "Error: ".length).trim();
}

// The native library's float render of the song's first RENDER_SECONDS, written to `file`.
export async function native_render(path, file) {
    await run(join(NATIVE, "native_render"), [path, String(RENDER_SECONDS), file]);
    const bytes = await readFile(file);
    return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

// The largest difference between a planar render and an interleaved one, and whether
// their lengths agree.
export function largest_difference([left, right], interleaved) {
    if (left.length * 2 !== interleaved.length) return Infinity;
    let most = 0;
    for (let i = 0; i < left.length; ++i) {
        most = Math.max(most, Math.abs(left[i] - interleaved[2 * i]), Math.abs(right[i] - interleaved[2 * i + 1]));
    }
    return most;
}
