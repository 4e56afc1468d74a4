// A static file server on the loopback address for the browser tests: the site at /,
// and the tests' own files (native renders, modules) under /fixtures/.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
    ".css": "text/css", ".wasm": "application/wasm", ".json": "application/json",
};

function inside(root, path) {
    const full = normalize(join(root, decodeURIComponent(path)));
    return full === root || full.startsWith(root + sep) ? full : null;
}

// Resolves to { url, close() } once the server listens on a free port.
export function serve(site, fixtures) {
    const server = createServer(async (request, response) => {
        const path = new URL(request.url, "http://127.0.0.1").pathname;
        const file = path.startsWith("/fixtures/")
            ? inside(fixtures, path.slice("/fixtures/".length))
            : inside(site, path === "/" ? "index.html" : path.slice(1));
        try {
            if (file === null) throw new Error("outside");
            const body = await readFile(file);
            response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
            response.end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    return new Promise((resolve) => {
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) });
        });
    });
}
