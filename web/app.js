// The page: open a module, show what the converter says and the pattern being heard,
// play it through an AudioWorklet, and hand out the ORB file.
import * as ruzizi from "./ruzizi.mjs";

const $ = (id) => document.getElementById(id);
const SEEK_STEP_SECONDS = 5;

// The worklet gets its own copy of these bytes with every song.
const wasm_bytes = await (await fetch("ruzizi.wasm")).arrayBuffer();
await ruzizi.init(wasm_bytes.slice(0));

let audio = null;       // the AudioContext and the gain node, made once
let song = null;        // what is open: its name, bytes, loaded module and ORB link
let node = null;        // the AudioWorkletNode that plays it
let playing = false;
let positions = [];     // positions the worklet reported, with the times they are heard
let shown = null;       // the position the view shows
let seeking = false;    // the seek bar is held

function format_time(seconds) {
    const minutes = Math.floor(seconds / 60);
    return `${minutes}:${(seconds - minutes * 60).toFixed(1).padStart(4, "0")}`;
}

// The command line rewrites its progress line in place; the page shows what stays.
function settled_lines(messages) {
    return messages.split("\n").map((line) => line.slice(line.lastIndexOf("\r") + 1)).join("\n").trim();
}

function show_error(text) {
    $("error").textContent = text;
    $("error").hidden = false;
}

async function audio_context() {
    if (audio === null) {
        const context = new AudioContext();
        await context.audioWorklet.addModule("worklet.js");
        const gain = context.createGain();
        gain.gain.value = Number($("volume").value);
        gain.connect(context.destination);
        audio = { context, gain };
    }
    return audio;
}

function close_song() {
    if (node !== null) {
        node.port.postMessage({ type: "close" });
        node.disconnect();
        node = null;
    }
    if (song !== null) {
        song.module.free();
        URL.revokeObjectURL($("download").href);
        song = null;
    }
    playing = false;
    positions = [];
    shown = null;
    $("play").textContent = "Play";
    $("play").disabled = true;
    $("song").hidden = true;
}

// Counts the files opened, successfully or not, for whoever waits on one (the tests).
let opened = 0;

async function open_song(name, bytes) {
    try {
        await open_bytes(name, bytes);
    } finally {
        document.body.dataset.opened = String(++opened);
    }
}

async function open_bytes(name, bytes) {
    close_song();
    $("error").hidden = true;
    let conversion, module;
    try {
        conversion = ruzizi.convert(bytes);
        module = ruzizi.load(bytes);
    } catch (error) {
        show_error(error.message);
        return;
    }
    const orb = new Blob([conversion.orb], { type: "application/octet-stream" });
    song = { name, bytes, module, muted: new Array(module.channels).fill(false) };
    $("summary").textContent = `${settled_lines(conversion.messages)}\nDuration  : ${format_time(module.duration)}`;
    $("download").href = URL.createObjectURL(orb);
    $("download").download = `${name.replace(/\.[^.]*$/, "")}.orb`;
    $("seek").max = String(module.duration);
    $("seek").value = "0";
    build_heads(module.channels);
    show_position({ order: 0, pattern: module.orderList[0] ?? 0, row: 0, seconds: 0 });
    $("song").hidden = false;
    await start_node();
}

async function start_node() {
    const { context, gain } = await audio_context();
    const opened = song;
    const made = new AudioWorkletNode(context, "ruzizi-player", {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [2],
        processorOptions: {
            wasm: wasm_bytes.slice(0),
            song: opened.bytes.slice(0),
            repeat: $("loop").checked ? "forever" : 1,
        },
    });
    made.port.onmessage = (event) => {
        if (node === made) on_worklet_message(event.data);
    };
    made.connect(gain);
    node = made;
    song.muted.forEach((on, channel) => on && send({ type: "mute", channel, on }));
}

function send(message) {
    if (node !== null) node.port.postMessage(message);
}

function on_worklet_message(message) {
    switch (message.type) {
    case "ready":
        $("play").disabled = false;
        break;
    case "position":
        positions.push(message);
        break;
    case "ended":
        positions.push({ ...positions[positions.length - 1], time: message.time, ended: true });
        break;
    case "error":
        show_error(message.message);
        break;
    }
}

// The context time that the listener hears now: what the output reported last, moved
// on by the time since, and never past the block being rendered.
function heard_time() {
    const context = audio.context;
    const stamp = context.getOutputTimestamp();
    if (stamp.contextTime === undefined || stamp.performanceTime === undefined) {
        return context.currentTime - context.baseLatency - (context.outputLatency || 0);
    }
    const since = context.state === "running" ? (performance.now() - stamp.performanceTime) / 1000 : 0;
    return Math.min(stamp.contextTime + Math.max(since, 0), context.currentTime);
}

// The latest reported position whose block is being heard; older ones are dropped.
function heard_position() {
    if (audio === null || positions.length === 0) return null;
    const now = heard_time();
    let at = -1;
    for (let i = 0; i < positions.length && positions[i].time <= now; ++i) at = i;
    if (at < 0) return null;
    positions.splice(0, at);
    const heard = positions[0];
    const running = playing && !heard.ended;
    return { ...heard, seconds: heard.seconds + (running ? now - heard.time : 0) };
}

function build_heads(channels) {
    const heads = $("pattern").tHead.rows[0];
    heads.replaceChildren(document.createElement("th"));
    heads.cells[0].textContent = "Row";
    for (let channel = 0; channel < channels; ++channel) {
        const head = document.createElement("th");
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = `Channel ${channel + 1}`;
        button.addEventListener("click", () => toggle_mute(channel, head));
        head.append(button);
        heads.append(head);
    }
}

function toggle_mute(channel, head) {
    const on = !song.muted[channel];
    song.muted[channel] = on;
    head.classList.toggle("muted", on);
    send({ type: "mute", channel, on });
}

function build_pattern(pattern) {
    const body = document.createElement("tbody");
    body.dataset.pattern = String(pattern);
    song.module.pattern(pattern).forEach((cells, row) => {
        const line = body.insertRow();
        line.dataset.row = String(row);
        line.insertCell().textContent = String(row).padStart(3, "0");
        for (const cell of cells) line.insertCell().textContent = cell;
    });
    $("pattern").tBodies[0].replaceWith(body);
}

function show_position(at) {
    const body = $("pattern").tBodies[0];
    if (shown === null || body.dataset.pattern !== String(at.pattern)) build_pattern(at.pattern);
    if (shown === null || shown.pattern !== at.pattern || shown.row !== at.row) {
        const rows = $("pattern").tBodies[0].rows;
        for (const line of $("pattern").querySelectorAll("tr.current")) line.classList.remove("current");
        const line = rows[at.row];
        if (line !== undefined) {
            line.classList.add("current");
            const view = $("pattern-view");
            view.scrollTop = line.offsetTop - view.clientHeight / 2;
        }
        $("where").textContent = `Order ${at.order} of ${song.module.orders}, pattern ${at.pattern}, row ${at.row}`;
    }
    shown = at;
    if (!seeking) $("seek").value = String(at.seconds);
    $("time").textContent = `${format_time(at.seconds)} / ${format_time(song.module.duration)}`;
}

function follow() {
    const heard = song !== null ? heard_position() : null;
    if (heard !== null) {
        show_position(heard);
        if (heard.ended && playing) {
            playing = false;
            $("play").textContent = "Play";
        }
    }
    requestAnimationFrame(follow);
}

async function toggle_play() {
    if (node === null || $("play").disabled) return;
    playing = !playing;
    if (playing) await audio.context.resume();
    send({ type: playing ? "play" : "pause" });
    $("play").textContent = playing ? "Pause" : "Play";
}

function seek_to(seconds) {
    if (song === null) return;
    const end = Math.max(song.module.duration - 0.001, 0);
    send({ type: "seek", seconds: Math.min(Math.max(seconds, 0), end) });
}

async function open_file(file) {
    if (file === undefined) return;
    await open_song(file.name, new Uint8Array(await file.arrayBuffer()));
    // The same file picked again is a change too.
    $("file").value = "";
}

$("file").addEventListener("change", () => open_file($("file").files[0]));
$("example").addEventListener("click", async () => {
    const bytes = new Uint8Array(await (await fetch("example.mod")).arrayBuffer());
    await open_song("example.mod", bytes);
});
$("play").addEventListener("click", toggle_play);
$("seek").addEventListener("input", () => { seeking = true; });
$("seek").addEventListener("change", () => {
    seeking = false;
    seek_to(Number($("seek").value));
});
$("loop").addEventListener("change", () => send({ type: "repeat", repeat: $("loop").checked ? "forever" : 1 }));
$("volume").addEventListener("input", () => {
    if (audio !== null) audio.gain.gain.value = Number($("volume").value);
});
document.addEventListener("keydown", (event) => {
    if (song === null || event.target === $("file")) return;
    const step = { ArrowLeft: -SEEK_STEP_SECONDS, ArrowRight: SEEK_STEP_SECONDS }[event.key];
    if (event.key === " ") {
        event.preventDefault();
        toggle_play();
    } else if (step !== undefined && shown !== null) {
        event.preventDefault();
        seek_to(shown.seconds + step);
    }
});
document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    open_file(event.dataTransfer.files[0]);
});

// What the browser tests read: the position heard now, as the view shows it.
window.ruzizi_page = { heard_position: () => (song !== null ? heard_position() : null), shown: () => shown };
requestAnimationFrame(follow);
