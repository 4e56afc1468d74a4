/* RUZIZI's C interface: load tracker modules (MOD, MTM, S3M, ULT, FAR, 669) and ORB
 * files, read their metadata and pattern data, convert them to ORB in memory, and play
 * them. For C and for every language that calls C (C#, Rust, Python, game engines).
 *
 *     int error;
 *     ruzizi_module *module = ruzizi_load_path("song.mod", 0, &error);
 *     if (module == NULL) { puts(ruzizi_error_text(error)); return 1; }
 *     ruzizi_player *player = ruzizi_player_open(module, NULL, &error);
 *     int16_t frames[2 * 1024];
 *     size_t n;
 *     while ((n = ruzizi_player_render(player, frames, 1024)) != 0) fwrite(frames, 4, n, out);
 *     ruzizi_player_free(player);
 *     ruzizi_module_free(module);
 *
 * Conventions: every function that can fail returns 1 (or a handle) on success and 0
 * (or NULL) on failure, and stores an RUZIZI_ERROR_* code in *error when error is not
 * NULL (RUZIZI_OK on success). There is no global state: every loaded module keeps its
 * own sample data, so any number of threads may load, convert and play at once, each
 * handle used by one thread at a time. A module must outlive the players opened on it.
 * Handles and out pointers must not be NULL unless a function says it takes NULL.
 *
 * The header is C99 and C++ alike, and needs <stddef.h> and <stdint.h> alone. */
#ifndef RUZIZI_RUZIZI_C_H
#define RUZIZI_RUZIZI_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "X.Y.Z", the version of the library. */
const char *ruzizi_version(void);

/* --- Errors ------------------------------------------------------------------------ */

/* The loader's codes keep their numbers; the ones after RUZIZI_ERROR_WRITE belong to
 * this interface. */
enum {
    RUZIZI_OK = 0,
    RUZIZI_ERROR_ALLOC = 1,      /* "Failed allocating structure" */
    RUZIZI_ERROR_HEADER = 2,     /* "Error loading module header" */
    RUZIZI_ERROR_UNKNOWN = 3,    /* "Unknown type of module" */
    RUZIZI_ERROR_TRACK = 4,      /* "Error loading track" */
    RUZIZI_ERROR_PATTERN = 5,    /* "Error loading pattern" */
    RUZIZI_ERROR_SAMPLEINFO = 6, /* "Error loading sampleinfo" */
    RUZIZI_ERROR_SAMPLE = 7,     /* "Error loading sample" */
    RUZIZI_ERROR_WRITE = 8,      /* the ORB output could not be written */
    RUZIZI_ERROR_ARGUMENT = 9,   /* "Invalid argument": a null pointer or a value out of range */
    RUZIZI_ERROR_OPEN = 10,      /* "Could not open the file" */
    RUZIZI_ERROR_READ = 11       /* "Could not read the input": a read callback failed */
};

/* The text of a code, e.g. "Unknown type of module"; "Unknown error" for a code that
 * is none of the above. Never NULL. */
const char *ruzizi_error_text(int code);

/* Blocks that the library allocates for the caller (ruzizi_convert's output) go back
 * through this. NULL is ignored. */
void ruzizi_free(void *block);

/* --- Loading ----------------------------------------------------------------------- */

typedef struct ruzizi_module ruzizi_module;

/* Flags of a load, a probe or a conversion. */
enum {
    RUZIZI_UNTAGGED_MOD = 1 /* accept untagged 15-sample MODs (off by default) */
};

/* The caller's own input. read copies up to `bytes` bytes to `buffer` and returns how
 * many it copied (fewer only at the end of the data), or RUZIZI_IO_ERROR when it
 * fails; seek moves to an absolute offset and returns 0 on success; tell returns the
 * current offset, or a negative value on failure. Each gets `user` back. size is the
 * number of bytes the input holds, or RUZIZI_SIZE_UNKNOWN: some files are told apart
 * by their size (8-channel MODs saved under the 4-channel tag "M.K."), and an input of
 * unknown size reads them as its tag says. The callbacks are used only during the
 * call they are given to. A load whose read failed fails with RUZIZI_ERROR_READ,
 * whatever the data read until then would have given. */
#define RUZIZI_IO_ERROR ((size_t)-1)
#define RUZIZI_SIZE_UNKNOWN UINT64_MAX
typedef struct ruzizi_io {
    size_t (*read)(void *user, void *buffer, size_t bytes);
    int (*seek)(void *user, uint64_t offset);
    int64_t (*tell)(void *user);
    void *user;
    uint64_t size;
} ruzizi_io;

/* Load a module with its sample data. From memory, the library copies what it needs,
 * so the caller may free its buffer as soon as the call returns. NULL on failure, with
 * nothing left allocated. */
ruzizi_module *ruzizi_load_memory(const void *data, size_t size, unsigned flags, int *error);
ruzizi_module *ruzizi_load_path(const char *path, unsigned flags, int *error);
ruzizi_module *ruzizi_load_io(const ruzizi_io *io, unsigned flags, int *error);
/* Release a module and its sample data; NULL is ignored. */
void ruzizi_module_free(ruzizi_module *module);

/* --- Probing ----------------------------------------------------------------------- */

/* The formats, in the order their probes are asked. */
enum {
    RUZIZI_FORMAT_MTM = 0,
    RUZIZI_FORMAT_669 = 1,
    RUZIZI_FORMAT_ULT = 2,
    RUZIZI_FORMAT_S3M = 3,
    RUZIZI_FORMAT_FAR = 4,
    RUZIZI_FORMAT_ORB = 5,
    RUZIZI_FORMAT_MOD = 6
};

/* Which format a buffer holds, asking the readers' probes in their order without
 * loading: 1 with *format set, or 0 with RUZIZI_ERROR_UNKNOWN when none claims it. */
int ruzizi_probe(const void *data, size_t size, unsigned flags, int *format, int *error);
/* "MOD", "MTM", "S3M", "ULT", "FAR", "669" or "ORB"; NULL for another number. */
const char *ruzizi_format_name(int format);

/* --- Metadata ---------------------------------------------------------------------- */

/* Texts are never NULL ("" when the module has none) and live as long as the module. */
const char *ruzizi_module_title(const ruzizi_module *module);
const char *ruzizi_module_type(const ruzizi_module *module); /* e.g. "Protracker" */
int ruzizi_module_format(const ruzizi_module *module);       /* an RUZIZI_FORMAT_* */
unsigned ruzizi_module_channels(const ruzizi_module *module);
unsigned ruzizi_module_initial_speed(const ruzizi_module *module);
unsigned ruzizi_module_initial_tempo(const ruzizi_module *module);
/* Entries of the order list that make up the song (at most 256). */
unsigned ruzizi_module_orders(const ruzizi_module *module);
/* The pattern an order plays, or -1 for an order outside the song. The number is the
 * file's own and may name no pattern of a damaged module. */
int ruzizi_module_order(const ruzizi_module *module, unsigned order);
unsigned ruzizi_module_patterns(const ruzizi_module *module);
/* Rows of a pattern (1 to 256), or 0 for a pattern the module does not have. */
unsigned ruzizi_module_pattern_rows(const ruzizi_module *module, unsigned pattern);
unsigned ruzizi_module_samples(const ruzizi_module *module);
/* Seconds of one pass through the song, exact to the tick. */
double ruzizi_module_duration(const ruzizi_module *module);

enum {
    RUZIZI_SAMPLE_16BIT = 0x0001,  /* stored with two bytes a frame */
    RUZIZI_SAMPLE_SIGNED = 0x0004, /* stored as two's complement */
    RUZIZI_SAMPLE_LOOP = 0x0008    /* the loop is active */
};

typedef struct ruzizi_sample_info {
    const char *name;    /* never NULL; lives as long as the module */
    uint32_t length;     /* frames the module declares */
    uint32_t loop_start; /* first frame of the loop */
    uint32_t loop_end;   /* frame at which the loop ends */
    uint32_t frames;     /* frames the file held (fewer than length when cut short) */
    uint16_t base_rate;  /* Hz at the reference pitch */
    uint8_t volume;      /* default volume, 0..64 */
    uint16_t flags;      /* RUZIZI_SAMPLE_* bits */
} ruzizi_sample_info;

/* Sample `index` (from 0): 1, or 0 with RUZIZI_ERROR_ARGUMENT for an index out of range. */
int ruzizi_module_sample(const ruzizi_module *module, unsigned index, ruzizi_sample_info *info, int *error);

/* --- Pattern data ------------------------------------------------------------------ */

#define RUZIZI_CELL_EFFECTS 8
#define RUZIZI_CELL_TEXT_BYTES 64

/* Effect commands as the track stream holds them: RUZIZI_EFFECT_MOD + e is effect e
 * (0 to 15) of the MOD effect column (F: set speed, above 32 the tempo);
 * RUZIZI_EFFECT_S3M_C + i is the Scream Tracker 3 command C, D, E or F (i = 0 to 3)
 * with its parameter unchanged. */
enum {
    RUZIZI_EFFECT_MOD = 3,
    RUZIZI_EFFECT_S3M_C = 19
};

typedef struct ruzizi_effect {
    uint8_t command;
    uint8_t parameter;
} ruzizi_effect;

typedef struct ruzizi_cell {
    int note;       /* semitones, 48 = C-4; -1 when the cell has none */
    int instrument; /* sample number from 0; -1 when none */
    unsigned effect_count;
    ruzizi_effect effects[RUZIZI_CELL_EFFECTS]; /* in the order of the stream; more are dropped */
} ruzizi_cell;

/* The cell of a pattern's row and channel: 1, or 0 with RUZIZI_ERROR_ARGUMENT when the
 * pattern, row or channel is out of range. A cell whose track is missing or ends early
 * is empty. */
int ruzizi_module_cell(const ruzizi_module *module, unsigned pattern, unsigned row, unsigned channel,
                       ruzizi_cell *cell, int *error);
/* The same cell as orbdump prints it in its grid ("C-4 001  C20  ...  ..."), blanks at
 * its end removed, NUL-terminated in `text` (RUZIZI_CELL_TEXT_BYTES always suffice):
 * 1, or 0 with RUZIZI_ERROR_ARGUMENT when out of range or `size` is too small. */
int ruzizi_module_cell_text(const ruzizi_module *module, unsigned pattern, unsigned row, unsigned channel,
                            char *text, size_t size, int *error);

/* --- Converting in memory ---------------------------------------------------------- */

/* Module bytes in, ORB bytes out: the bytes the command line writes for the same file.
 * On success *orb (and *orb_size) hold the ORB file, and *console, when console is not
 * NULL, the text the command line prints (banner, summary, "Optimized ..." lines), all
 * NUL-terminated blocks that go back through ruzizi_free. On failure *orb is NULL and
 * *console, when asked for, holds the text ending with the command line's error line
 * ("Korvid Error: Unknown type of module"). */
int ruzizi_convert(const void *data, size_t size, unsigned flags, void **orb, size_t *orb_size, char **console,
                   int *error);

/* --- The player -------------------------------------------------------------------- */

typedef struct ruzizi_player ruzizi_player;

enum { RUZIZI_INTERPOLATION_NONE = 0, RUZIZI_INTERPOLATION_LINEAR = 1 };

typedef struct ruzizi_player_config {
    uint32_t rate;         /* output frames per second, 8000..192000; 44100 */
    int stereo;            /* 1: interleaved left, right; 0: one channel; 1 */
    int interpolation;     /* an RUZIZI_INTERPOLATION_*; linear */
    uint32_t repeat;       /* passes through the song, at least 1; 1 */
    int forever;           /* 1: the song goes on at its jump target and render never ends; 0 */
    unsigned separation;   /* stereo separation in percent, 0..100; 100 */
    double gain_db;        /* gain on the default mix level; 0 */
    double fade_seconds;   /* after the last pass, play on this long while fading out; 0 */
} ruzizi_player_config;

/* The defaults above. */
void ruzizi_player_config_default(ruzizi_player_config *config);

/* A player at the start of the song; config NULL for the defaults. NULL with
 * RUZIZI_ERROR_ARGUMENT for a configuration out of range. */
ruzizi_player *ruzizi_player_open(const ruzizi_module *module, const ruzizi_player_config *config, int *error);
void ruzizi_player_free(ruzizi_player *player);

/* Write up to `frames` frames (one or two values each) and return how many; fewer only
 * once the song has ended. Floats are the 16-bit mix divided by 32768 before it is
 * clipped: they are not clipped. */
size_t ruzizi_player_render(ruzizi_player *player, int16_t *out, size_t frames);
size_t ruzizi_player_render_float(ruzizi_player *player, float *out, size_t frames);
/* 1 once render has given the song's last frame. */
int ruzizi_player_ended(const ruzizi_player *player);

/* Continue at a time of the song (seconds from its start, within one tick), or at an
 * order and row. 1, or 0 with RUZIZI_ERROR_ARGUMENT for a place outside the song. */
int ruzizi_player_seek_seconds(ruzizi_player *player, double seconds, int *error);
int ruzizi_player_seek_order(ruzizi_player *player, unsigned order, unsigned row, int *error);

typedef struct ruzizi_position {
    unsigned order;   /* index into the order list */
    unsigned pattern; /* the pattern that order plays */
    unsigned row;
    unsigned tick;    /* tick within the row */
    unsigned speed;   /* ticks per row */
    unsigned tempo;   /* beats per minute */
    double seconds;   /* song time within the current pass; a seek sets it */
} ruzizi_position;

void ruzizi_player_position(const ruzizi_player *player, ruzizi_position *position);

unsigned ruzizi_player_channels(const ruzizi_player *player);
/* Mute or unmute a channel, set its volume (0 to 1), set the gain in dB: 1, or 0 with
 * RUZIZI_ERROR_ARGUMENT for a channel or value out of range. */
int ruzizi_player_set_mute(ruzizi_player *player, unsigned channel, int mute, int *error);
int ruzizi_player_set_volume(ruzizi_player *player, unsigned channel, double volume, int *error);
int ruzizi_player_set_gain(ruzizi_player *player, double gain_db, int *error);

typedef struct ruzizi_channel_view {
    int note;        /* last note, -1 when none */
    int sample;      /* sample number from 0, -1 when none was chosen */
    unsigned volume; /* output volume, 0..64 */
    double level;    /* peak of the channel's output during the last render call, 0..1 */
} ruzizi_channel_view;

int ruzizi_player_channel(const ruzizi_player *player, unsigned channel, ruzizi_channel_view *view, int *error);

/* Frames a player with this configuration renders before it ends, counted without
 * mixing and no further than `limit` (a forever configuration gives the limit); 0 for
 * a configuration out of range. */
uint64_t ruzizi_render_length(const ruzizi_module *module, const ruzizi_player_config *config, uint64_t limit);

#ifdef __cplusplus
}
#endif

#endif
