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

/* A stereo render split into its two channels here, the right one after the left: a
 * loop over the frames costs JavaScript several times what it costs WebAssembly, and
 * both channels are then copied out at once. `mix` holds 2 * frames floats, `planar`
 * room for 2 * frames more. */
size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *planar, size_t frames);

size_t ruzizi_web_render_planar(ruzizi_player *player, float *mix, float *planar, size_t frames) {
    const size_t made = ruzizi_player_render_float(player, mix, frames);
    float *right = planar + made;
    for (size_t i = 0; i < made; ++i) {
        planar[i] = mix[2 * i];
        right[i] = mix[2 * i + 1];
    }
    return made;
}
