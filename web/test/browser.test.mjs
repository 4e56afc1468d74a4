// The page in headless Chromium (Debian's, through puppeteer-core), served from the
// loopback address: open, convert, download, render and play, as a person would.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { basename, join } from "node:path";
import puppeteer from "puppeteer-core";

import {
    EXAMPLE, OTHER_FORMATS, OUTPUT, RENDER, RENDER_SECONDS, SITE, error_line, native_convert, native_render,
} from "./support.mjs";
import { serve } from "./server.mjs";

const FIXTURES = join(OUTPUT, "fixtures");
const DOWNLOADS = join(OUTPUT, "downloads");

let server, browser, page;
const problems = [];   // console errors and uncaught exceptions of the page

before(async () => {
    await mkdir(FIXTURES, { recursive: true });
    await mkdir(DOWNLOADS, { recursive: true });
    server = await serve(SITE, FIXTURES);
    const args = [
        "--headless=new", "--disable-background-networking", "--autoplay-policy=no-user-gesture-required",
        "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--disable-component-update",
        "--disable-sync", "--disable-dev-shm-usage",
    ];
    // Chromium's sandbox refuses to run as root; anyone else keeps it.
    if (process.getuid() === 0) args.push("--no-sandbox");
    browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: true, args });
    page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`exception: ${error.message}`));
    const session = await page.createCDPSession();
    await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: DOWNLOADS });
    await page.goto(server.url, { waitUntil: "load" });
    await page.waitForFunction(() => window.ruzizi_page !== undefined);
});

after(async () => {
    await browser?.close();
    await server?.close();
});

// Opens a file through the file input and waits until the page has taken it.
async function open_file(path) {
    const opened = await page.$eval("body", (body) => Number(body.dataset.opened ?? 0));
    const input = await page.$("#file");
    await input.uploadFile(path);
    await page.waitForFunction((before) => Number(document.body.dataset.opened ?? 0) > before, {}, opened);
}

async function download_orb() {
    const name = await page.$eval("#download", (link) => link.download);
    await rm(join(DOWNLOADS, name), { force: true });
    await page.click("#download");
    const path = join(DOWNLOADS, name);
    for (let wait = 0; wait < 100; ++wait) {
        const files = await readdir(DOWNLOADS);
        if (files.includes(name) && !files.some((file) => file.endsWith(".crdownload"))) {
            return new Uint8Array(await readFile(path));
        }
        await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error(`no download of ${name}`);
}

test("the page loads without a console error", () => {
    assert.deepEqual(problems, []);
});

test("the example opens through the file input with its summary, and its ORB is the command line's", async () => {
    await open_file(EXAMPLE);
    const summary = await page.$eval("#summary", (block) => block.textContent);
    const native = await native_convert(EXAMPLE);
    for (const line of ["Title     : ruzizi example", "ModType   : Protracker", "Channels  : 4", "Patterns  : 3",
                        "Songlength: 4", "Duration  : 0:30.7"]) {
        assert.ok(summary.includes(line), `${line} in ${summary}`);
        if (!line.startsWith("Duration")) assert.ok(native.stdout.includes(line), line);
    }
    assert.deepEqual(await download_orb(), native.orb);
    assert.deepEqual(problems, []);
});

test("corpus modules of the other formats download as the command line converts them", async () => {
    for (const path of OTHER_FORMATS) {
        await open_file(path);
        assert.equal(await page.$eval("#error", (error) => error.hidden), true, basename(path));
        assert.deepEqual(await download_orb(), (await native_convert(path)).orb, basename(path));
    }
    assert.deepEqual(problems, []);
});

test("10 seconds rendered in the page equal the native library's float render", async () => {
    for (const path of [EXAMPLE, OTHER_FORMATS[0]]) {
        const name = basename(path);
        await copyFile(path, join(FIXTURES, name));
        await native_render(path, join(FIXTURES, `${name}.f32`));
        const difference = await page.evaluate(async (name, settings, seconds) => {
            const ruzizi = await import("./ruzizi.mjs");
            const fetched = async (file) => (await fetch(`fixtures/${file}`)).arrayBuffer();
            const native = new Float32Array(await fetched(`${name}.f32`));
            const song = ruzizi.load(await fetched(name));
            const [left, right] = song.player(settings).render(settings.rate * seconds);
            song.free();
            if (left.length !== settings.rate * seconds || left.length * 2 !== native.length) {
                return `frames: ${left.length} against ${native.length / 2}`;
            }
            let most = 0;
            for (let i = 0; i < left.length; ++i) {
                most = Math.max(most, Math.abs(left[i] - native[2 * i]), Math.abs(right[i] - native[2 * i + 1]));
            }
            return most;
        }, name, RENDER, RENDER_SECONDS);
        assert.equal(typeof difference, "number", String(difference));
        assert.ok(difference <= 1e-6, `${name}: ${difference}`);
    }
});

test("while it plays, the highlighted row is the row the player's position reports", async () => {
    await open_file(EXAMPLE);
    await page.waitForSelector("#play:not([disabled])");
    await page.keyboard.press("Space");
    const seen = [];
    for (const wait of [700, 1100, 1300]) {
        await new Promise((done) => setTimeout(done, wait));
        // One evaluation reads both, after the view's next update.
        const moment = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => {
            const heard = window.ruzizi_page.heard_position();
            const line = document.querySelector("#pattern tr.current");
            done({
                wall: performance.now() / 1000,
                heard: heard && { pattern: heard.pattern, row: heard.row, seconds: heard.seconds },
                shown: line && { pattern: Number(line.parentElement.dataset.pattern), row: Number(line.dataset.row) },
                time: document.querySelector("#time").textContent,
            });
        })));
        assert.ok(moment.heard !== null && moment.shown !== null, JSON.stringify(moment));
        assert.deepEqual(moment.shown, { pattern: moment.heard.pattern, row: moment.heard.row }, JSON.stringify(moment));
        seen.push(moment);
    }
    // What is heard moves on with the clock; the example plays a row every 0.12 s.
    for (let i = 1; i < seen.length; ++i) {
        const heard = seen[i].heard.seconds - seen[i - 1].heard.seconds;
        assert.ok(Math.abs(heard - (seen[i].wall - seen[i - 1].wall)) < 0.15, JSON.stringify(seen));
    }
    for (const moment of seen) {
        assert.ok(Math.abs(moment.heard.row - moment.heard.seconds / 0.12) < 1, JSON.stringify(moment));
    }
    assert.ok(new Set(seen.map((moment) => moment.heard.row)).size === 3, JSON.stringify(seen));
    await page.screenshot({ path: join(OUTPUT, "page-playing.png") });

    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((before) => window.ruzizi_page.heard_position()?.seconds > before + 4, {},
                               seen[2].heard.seconds);
    // The other controls while it plays: mute by the column head, loop, volume.
    await page.click("#pattern th:nth-child(2) button");
    assert.equal(await page.$eval("#pattern th:nth-child(2)", (head) => head.classList.contains("muted")), true);
    await page.click("#loop");
    await page.$eval("#volume", (volume) => {
        volume.value = "0.3";
        volume.dispatchEvent(new Event("input"));
    });
    const later = await page.evaluate(() => window.ruzizi_page.heard_position().seconds);
    await page.waitForFunction((before) => window.ruzizi_page.heard_position()?.seconds > before + 0.5, {}, later);
    await page.keyboard.press("Space");
    assert.equal(await page.$eval("#play", (button) => button.textContent), "Play");
    assert.deepEqual(problems, []);
});

test("a non-module and a truncated module show their errors and break nothing", async () => {
    const truncated = join(FIXTURES, "truncated.mod");
    await writeFile(truncated, (await readFile(EXAMPLE)).subarray(0, 1500));
    const cases = [
        { path: join(SITE, "style.css"), want: "Unknown type of module" },
        { path: truncated, want: error_line((await native_convert(truncated)).stdout) },
    ];
    for (const { path, want } of cases) {
        await open_file(path);
        assert.equal(await page.$eval("#error", (error) => error.textContent), want, basename(path));
        assert.equal(await page.$eval("#song", (song) => song.hidden), true);
    }
    await open_file(EXAMPLE);
    assert.equal(await page.$eval("#error", (error) => error.hidden), true, "a module opens after them");
    assert.deepEqual(problems, []);
});
