/* The native library's float render of a module, for the web tests and the benchmark to
 * compare the WebAssembly build with:
 *
 *     native_render MODULE SECONDS OUT.f32     the first SECONDS of the song at 44100 Hz,
 *                                              stereo, linear interpolation, one pass, as
 *                                              interleaved 32-bit floats (this machine's order)
 *     native_render --time MODULE SECONDS      the same render, timed: prints the seconds
 *                                              the render calls took, and the frames made
 */
#define _POSIX_C_SOURCE 199309L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ruzizi/ruzizi_c.h>

enum { BLOCK_FRAMES = 4096, RATE = 44100 };

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const int timed = argc == 4 && strcmp(argv[1], "--time") == 0;
    if (argc != 4) {
        fputs("usage: native_render MODULE SECONDS OUT.f32 | native_render --time MODULE SECONDS\n", stderr);
        return 255;
    }
    const char *path = argv[timed ? 2 : 1];
    const uint64_t wanted = (uint64_t)(atof(argv[timed ? 3 : 2]) * RATE);
    int error;
    ruzizi_module *module = ruzizi_load_path(path, 0, &error);
    if (module == NULL) {
        fprintf(stderr, "%s: %s\n", path, ruzizi_error_text(error));
        return 1;
    }
    ruzizi_player_config config;
    ruzizi_player_config_default(&config);
    config.rate = RATE;
    ruzizi_player *player = ruzizi_player_open(module, &config, &error);
    if (player == NULL) {
        fprintf(stderr, "%s: %s\n", path, ruzizi_error_text(error));
        ruzizi_module_free(module);
        return 1;
    }
    FILE *out = timed ? NULL : fopen(argv[3], "wb");
    if (!timed && out == NULL) {
        perror(argv[3]);
        return 1;
    }
    static float block[2 * BLOCK_FRAMES];
    uint64_t made = 0;
    double spent = 0;
    while (made < wanted) {
        const size_t ask = wanted - made < BLOCK_FRAMES ? (size_t)(wanted - made) : BLOCK_FRAMES;
        const double start = now_seconds();
        const size_t got = ruzizi_player_render_float(player, block, ask);
        spent += now_seconds() - start;
        if (got == 0) break;
        if (out != NULL && fwrite(block, sizeof block[0] * 2, got, out) != got) {
            perror(argv[3]);
            return 1;
        }
        made += got;
    }
    int status = 0;
    if (out != NULL && fclose(out) != 0) {
        perror(argv[3]);
        status = 1;
    }
    if (timed) printf("%.6f %llu\n", spent, (unsigned long long)made);
    ruzizi_player_free(player);
    ruzizi_module_free(module);
    return status;
}
