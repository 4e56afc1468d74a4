// The format readers and the order in which the frame asks them.
//
// Each reader offers probe (does the source hold this format? positions the stream
// itself, allocates nothing), read (fill the module template; 1 or 0 with
// last_error set) and release (free the reader's scratch state; runs after every
// read, also one that failed halfway).
#pragma once

#include <cstddef>

int mtm_probe();
int mtm_read();
void mtm_release();

int m669_probe();
int m669_read();
void m669_release();

int ult_probe();
int ult_read();
void ult_release();

int s3m_probe();
int s3m_read();
void s3m_release();

int far_probe();
int far_read();
void far_release();

int orb_probe();
int orb_read();
void orb_release();

int mod_probe();
int mod_read();
void mod_release();

struct Reader {
    const char* name;
    int (*probe)();
    int (*read)();
    void (*release)();
};

enum ReaderIndex : std::size_t { READER_MTM, READER_669, READER_ULT, READER_S3M, READER_FAR, READER_ORB, READER_MOD };

// Order matters: the first probe that answers yes wins, so a file that two probes
// would accept goes to the earlier one (an ORB whose order list spells "SCRM" at
// byte 44 is read as S3M).
inline constexpr Reader readers[] = {
    {"MTM", mtm_probe, mtm_read, mtm_release},   {"669", m669_probe, m669_read, m669_release},
    {"ULT", ult_probe, ult_read, ult_release},   {"S3M", s3m_probe, s3m_read, s3m_release},
    {"FAR", far_probe, far_read, far_release},   {"ORB", orb_probe, orb_read, orb_release},
    {"MOD", mod_probe, mod_read, mod_release},
};
inline constexpr std::size_t reader_count = sizeof readers / sizeof readers[0];
static_assert(reader_count == 7);
