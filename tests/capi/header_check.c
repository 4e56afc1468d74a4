/* The C header in a strict C program: it compiles with -std=c99 and -std=c11,
 * -pedantic -Werror, and every declaration takes the types a C caller passes. */
#include <ruzizi/ruzizi_c.h>

#include <stdio.h>

/* Passes the arguments a C caller would use through the C interface, from loading and querying a
   module to playing and converting one, so that a mismatched declaration stops the build. Three
   stub callbacks fill the I/O struct for the first load; the module loaded from the path then
   serves the queries and the player. Most results are cast to void, as the types are what is
   checked. A failed load from the path is the one case that returns 1. */
static size_t read_nothing(void *user, void *buffer, size_t bytes) {
    (void)user, (void)buffer, (void)bytes;
    return RUZIZI_IO_ERROR;
}
static int seek_nowhere(void *user, uint64_t offset) {
    (void)user, (void)offset;
    return 1;
}
static int64_t tell_nothing(void *user) {
    (void)user;
    return -1;
}

/* A prototype ahead of the definition keeps builds that warn about missing prototypes quiet, as
   the function has external linkage. */
int header_check(const char *path);
int header_check(const char *path) {
    int error = RUZIZI_OK, format = -1;
    /* The values go in by position, so this line also depends on the field order: read, seek,
       tell, user pointer, size. */
    ruzizi_io io = {read_nothing, seek_nowhere, tell_nothing, NULL, RUZIZI_SIZE_UNKNOWN};
    ruzizi_module *module = ruzizi_load_io(&io, RUZIZI_UNTAGGED_MOD, &error);
    /* Released here because the next load overwrites the only pointer to it. */
    ruzizi_module_free(module);
    (void)ruzizi_probe("OR00", 4, 0, &format, &error);
    module = ruzizi_load_path(path, 0, &error);
    /* The comma drops the result of puts and returns 1; everything below needs a module. */
    if (module == NULL) return puts(ruzizi_error_text(error)), 1;
    ruzizi_sample_info sample;
    ruzizi_cell cell;
    char text[RUZIZI_CELL_TEXT_BYTES];
    (void)ruzizi_module_sample(module, 0, &sample, &error);
    (void)ruzizi_module_cell(module, 0, 0, 0, &cell, &error);
    (void)ruzizi_module_cell_text(module, 0, 0, 0, text, sizeof text, &error);
    printf("%s %s %s %d %u %u %u %u %u %u %u %.3f\n", ruzizi_version(), ruzizi_module_title(module),
           ruzizi_module_type(module), ruzizi_module_order(module, 0), ruzizi_module_channels(module),
           ruzizi_module_orders(module), ruzizi_module_patterns(module), ruzizi_module_pattern_rows(module, 0),
           ruzizi_module_samples(module), ruzizi_module_initial_speed(module), ruzizi_module_initial_tempo(module),
           ruzizi_module_duration(module));
    (void)ruzizi_format_name(ruzizi_module_format(module));

    ruzizi_player_config config;
    /* The struct starts uninitialised, so the defaults go in before the one field is changed. */
    ruzizi_player_config_default(&config);
    config.forever = 1;
    ruzizi_player *player = ruzizi_player_open(module, &config, &error);
    int16_t pcm[64];
    float floats[64];
    ruzizi_position position;
    ruzizi_channel_view view;
    (void)ruzizi_player_render(player, pcm, 32);
    (void)ruzizi_player_render_float(player, floats, 32);
    (void)ruzizi_player_seek_seconds(player, 1.5, &error);
    (void)ruzizi_player_seek_order(player, 0, 0, &error);
    ruzizi_player_position(player, &position);
    (void)ruzizi_player_set_mute(player, 0, 1, &error);
    (void)ruzizi_player_set_volume(player, 0, 0.5, &error);
    (void)ruzizi_player_set_gain(player, -3.0, &error);
    (void)ruzizi_player_channel(player, 0, &view, &error);
    (void)ruzizi_player_channels(player);
    (void)ruzizi_player_ended(player);
    (void)ruzizi_render_length(module, &config, 44100);
    /* The player goes first, while the module it was opened on still exists. */
    ruzizi_player_free(player);

    /* Starting from null gives the two frees below a defined pointer even if the conversion stores
       nothing. */
    void *orb = NULL;
    size_t orb_size = 0;
    char *console = NULL;
    (void)ruzizi_convert("", 0, RUZIZI_UNTAGGED_MOD, &orb, &orb_size, &console, &error);
    ruzizi_free(orb);
    ruzizi_free(console);
    ruzizi_module_free(module);
    return 0;
}
