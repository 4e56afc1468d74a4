// The player on the audio rendering thread. The page hands over the wasm bytes and the
// module's bytes when it makes the node, so nothing is fetched here and no memory is
// shared with the page: commands come in and positions go out through the port.
import { init, load } from "./ruzizi.mjs";

// A position goes out at every new row, and at least this often for the time display.
const REPORT_FRAMES = 2048;

class RuzziziProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const { wasm, song, repeat } = options.processorOptions;
        this.repeat = repeat;
        this.song = null;
        this.player = null;
        this.playing = false;
        this.muted = [];
        this.reported = null;
        this.unreported = 0;
        this.closed = false;
        this.port.onmessage = (event) => this.command(event.data);
        init(wasm)
            .then(() => {
                if (this.closed) return;
                this.song = load(song);
                this.open(0);
                this.port.postMessage({ type: "ready" });
            })
            .catch((error) => this.port.postMessage({ type: "error", message: error.message }));
    }

    open(seconds) {
        const player = this.song.player({ rate: sampleRate, repeat: this.repeat });
        if (seconds > 0) player.seek(seconds);
        this.muted.forEach((on, channel) => player.mute(channel, on));
        if (this.player !== null) this.player.free();
        this.player = player;
        this.reported = null;
    }

    // Commands that come before the player is ready keep what they set (mute, loop) for
    // when it is; the others wait for the page's play button, which is off till then.
    command(message) {
        try {
            if (message.type === "close") {
                // process() then returns false, which lets the browser drop the processor.
                this.closed = true;
                if (this.song !== null) this.song.free();
                this.song = this.player = null;
                return;
            }
            if (message.type === "mute") this.muted[message.channel] = message.on;
            if (message.type === "repeat") this.repeat = message.repeat;
            if (this.player === null) return;
            switch (message.type) {
            case "play":
                if (this.player.ended) this.player.seek(0);
                this.playing = true;
                break;
            case "pause":
                this.playing = false;
                break;
            case "seek":
                this.player.seek(message.seconds);
                this.reported = null;
                break;
            case "mute":
                this.player.mute(message.channel, message.on);
                break;
            case "repeat":
                this.open(this.player.position.seconds);
                break;
            }
        } catch (error) {
            this.port.postMessage({ type: "error", message: error.message });
        }
    }

    // The position reported with a block is where the block's first frame comes from,
    // and `time` is when that frame is played: the page compares it with the time the
    // listener hears, which lags behind by the frames still buffered.
    report(frames) {
        const at = this.player.position;
        const last = this.reported;
        this.unreported += frames;
        if (last !== null && last.order === at.order && last.row === at.row && this.unreported < REPORT_FRAMES) return;
        this.reported = at;
        this.unreported = 0;
        this.port.postMessage({ type: "position", time: currentTime, ...at });
    }

    process(inputs, outputs) {
        const out = outputs[0];
        if (this.player === null) return !this.closed;
        const frames = out[0].length;
        // Paused, a position goes out only after a seek, for the time display.
        if (!this.playing) {
            if (this.reported === null) this.report(0);
            return true;
        }
        this.report(frames);
        const [left, right] = this.player.render(frames);
        out[0].set(left);
        out[1].set(right);
        if (this.player.ended) {
            this.playing = false;
            this.port.postMessage({ type: "ended", time: currentTime + left.length / sampleRate });
        }
        return true;
    }
}

registerProcessor("ruzizi-player", RuzziziProcessor);
