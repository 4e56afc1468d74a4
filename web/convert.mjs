// Converts a module to ORB under Node with the WebAssembly build, as the command line
// does: node convert.mjs SRC DST (beside ruzizi.mjs and ruzizi.wasm).
import { readFile, rename, rm, writeFile } from "node:fs/promises";
import { convert, init } from "./ruzizi.mjs";

const [source, target] = process.argv.slice(2);
if (source === undefined || target === undefined || process.argv.length !== 4) {
    process.stderr.write("usage: node convert.mjs SRC DST\n");
    process.exit(255);
}
await init();
let result;
try {
    result = convert(await readFile(source));
} catch (error) {
    process.stdout.write(error.messages ?? "");
    process.stderr.write(`${source}: ${error.message}\n`);
    process.exit(1);
}
process.stdout.write(result.messages);
// The whole file goes to a temporary name first, so that a failed write leaves the
// target as it was.
const temporary = `${target}.${process.pid}.tmp`;
try {
    await writeFile(temporary, result.orb, { flag: "wx" });
    await rename(temporary, target);
} catch (error) {
    await rm(temporary, { force: true });
    process.stderr.write(`${target}: ${error.message}\n`);
    process.exit(1);
}
