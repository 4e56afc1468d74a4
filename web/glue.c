/* What the JavaScript interface (src/interface.js) needs beside the C interface. */
#include <stddef.h>
#include <wasm_simd128.h>

#include <ruzizi/ruzizi_c.h>

/* It reads and writes the C interface's structs at fixed offsets of the wasm32 layout;
 * the build stops here when the header moves a field. */
#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field " moved")

AT(ruzizi_player_config, rate, 0);
AT(ruzizi_player_config, stereo, 4);
AT(ruzizi_player_config, interpolation, 8);
AT(ruzizi_player_config, repeat, 12);
AT(ruzizi_player_config, forever, 16);
AT(ruzizi_player_config, separation, 20);
AT(ruzizi_player_config, gain_db, 24);
_Static_assert(sizeof(ruzizi_player_config) <= 64, "ruzizi_player_config outgrew its scratch space");

AT(ruzizi_position, order, 0);
AT(ruzizi_position, pattern, 4);
AT(ruzizi_position, row, 8);
AT(ruzizi_position, tick, 12);
AT(ruzizi_position, speed, 16);
AT(ruzizi_position, tempo, 20);
AT(ruzizi_position, seconds, 24);
_Static_assert(sizeof(ruzizi_position) <= 64, "ruzizi_position outgrew its scratch space");
_Static_assert(sizeof(void *) == 4 && sizeof(size_t) == 4, "the interface reads pointers and sizes as 32 bits");

/* A stereo render split into its two channels here, the right one after the left: a
 * loop over the frames costs JavaScript several times what it costs WebAssembly, and
 * both channels are then copied out at once. For light songs the split weighs as much
 * as the mix, so it goes by vectors. `mix` holds 2 * frames floats, `planar` room for
 * 2 * frames more. */
size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *planar, size_t frames);

size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *planar, size_t frames) {
    const size_t made = ruzizi_player_render_float(player, mix, frames);
    float *right = planar + made;
    size_t i = 0;
    /* Eight frames at a time: each two vectors of left, right pairs become one of each. */
    for (; i + 8 <= made; i += 8) {
        const v128_t a = wasm_v128_load(mix + 2 * i);
        const v128_t b = wasm_v128_load(mix + 2 * i + 4);
        const v128_t c = wasm_v128_load(mix + 2 * i + 8);
        const v128_t d = wasm_v128_load(mix + 2 * i + 12);
        wasm_v128_store(planar + i, wasm_i32x4_shuffle(a, b, 0, 2, 4, 6));
        wasm_v128_store(right + i, wasm_i32x4_shuffle(a, b, 1, 3, 5, 7));
        wasm_v128_store(planar + i + 4, wasm_i32x4_shuffle(c, d, 0, 2, 4, 6));
        wasm_v128_store(right + i + 4, wasm_i32x4_shuffle(c, d, 1, 3, 5, 7));
    }
    for (; i < made; ++i) {
        planar[i] = mix[2 * i];
        right[i] = mix[2 * i + 1];
    }
    return made;
}
