/* play_wav: a module's metadata, then the song as a 16-bit stereo WAV file at 44100 Hz,
 * through the C interface alone.
 *
 *     play_wav SONG OUT.wav */
#include <stdio.h>

#include <ruzizi/ruzizi_c.h>

/* WAV fields are little-endian. */
static void put_le(FILE *out, unsigned long value, int bytes) {
    /* Lowest byte first: 44100 is 0xAC44, so with bytes at 4 it comes out as 44 AC 00 00. */
    for (int i = 0; i < bytes; ++i) fputc((int)((value >> (8 * i)) & 0xFF), out);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        puts("Usage: play_wav SONG OUT.wav");
        return 1;
    }
    int error;
    ruzizi_module *module = ruzizi_load_path(argv[1], 0, &error);
    if (module == NULL) {
        printf("%s: %s\n", argv[1], ruzizi_error_text(error));
        return 1;
    }
    printf("Title   : %s\nType    : %s (%s)\nChannels: %u\nOrders  : %u\nPatterns: %u\nDuration: %.3f s\n",
           ruzizi_module_title(module), ruzizi_module_type(module), ruzizi_format_name(ruzizi_module_format(module)),
           ruzizi_module_channels(module), ruzizi_module_orders(module), ruzizi_module_patterns(module),
           ruzizi_module_duration(module));
    for (unsigned i = 0; i < ruzizi_module_samples(module); ++i) {
        ruzizi_sample_info sample;
        /* The index passed counts from 0, the number printed from 1; empty samples are passed over
           but keep their number. */
        if (ruzizi_module_sample(module, i, &sample, NULL) && sample.length != 0)
            printf("Sample %2u: %-22s %6lu frames\n", i + 1, sample.name, (unsigned long)sample.length);
    }

    ruzizi_player *player = ruzizi_player_open(module, NULL, &error);
    /* The output is opened only once the player exists, so a module that cannot be played does not
       truncate an existing file. */
    FILE *out = player != NULL ? fopen(argv[2], "wb") : NULL;
    if (out == NULL) {
        printf("%s\n", player == NULL ? ruzizi_error_text(error) : "Could not open the output");
        ruzizi_player_free(player);
        ruzizi_module_free(module);
        return 1;
    }
    unsigned long frames = 0;
    /* Both size fields start as zeros, because the length is not known until rendering ends. */
    fwrite("RIFF\0\0\0\0WAVEfmt ", 1, 16, out);
    put_le(out, 16, 4), put_le(out, 1, 2), put_le(out, 2, 2), put_le(out, 44100, 4);
    put_le(out, 44100 * 4, 4), put_le(out, 4, 2), put_le(out, 16, 2);
    fwrite("data\0\0\0\0", 1, 8, out);
    int16_t buffer[2 * 1024];
    size_t n;
    while ((n = ruzizi_player_render(player, buffer, 1024)) != 0) {
        /* Two samples a frame. The cast through uint16_t keeps the two's complement bits, so -1 is
           written as FF FF. */
        for (size_t i = 0; i < 2 * n; ++i) put_le(out, (unsigned long)(uint16_t)buffer[i], 2);
        frames += (unsigned long)n;
    }
    /* The size at offset 4 leaves out the first 8 of the 44 header bytes, hence 36. One second of
       sound gives 176400 data bytes and 176436 here. */
    fseek(out, 4, SEEK_SET), put_le(out, 36 + frames * 4, 4);
    fseek(out, 40, SEEK_SET), put_le(out, frames * 4, 4);
    /* Closing writes out what is still buffered, so a failure at this point becomes the exit
       status. */
    int failed = fclose(out) != 0;
    printf("Wrote %lu frames to %s\n", frames, argv[2]);
    ruzizi_player_free(player);
    ruzizi_module_free(module);
    return failed;
}
