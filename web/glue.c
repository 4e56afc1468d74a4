/* What the JavaScript interface (src/interface.js) needs beside the C interface. */
#include <stddef.h>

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

/* A stereo render split into its two channels here: a loop over the frames costs
 * JavaScript several times what it costs WebAssembly, and the planar arrays are then
 * copied out whole. `mix` holds 2 * frames floats. */
size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *left, float *right, size_t frames);

size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *left, float *right, size_t frames) {
    const size_t made = ruzizi_player_render_float(player, mix, frames);
    for (size_t i = 0; i < made; ++i) {
        left[i] = mix[2 * i];
        right[i] = mix[2 * i + 1];
    }
    return made;
}
