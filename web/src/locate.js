
// Where ruzizi.wasm is: beside this module.
function wasm_file_url() { return new URL("ruzizi.wasm", import.meta.url); }
