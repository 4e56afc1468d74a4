// The format readers and the order in which the frame asks them.
//
// Each reader offers probe (does the source hold this format? positions the stream
// itself, allocates nothing) and read (fill the module template; 1 or 0 with
// last_error set), and says what scratch memory its read needs: up to
// READER_SCRATCH_SLOTS zero-filled blocks of fixed sizes and a track builder of a
// given capacity. The frame allocates them before the read and frees them after it,
// on every path, so a reader holds format logic only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ruzizi {

inline constexpr std::size_t READER_SCRATCH_SLOTS = 4;

// The scratch of one read, owned by the frame.
struct ReaderScratch {
    std::array<std::uint8_t*, READER_SCRATCH_SLOTS> blocks{};
    // One block more whose size the reader learns only from the file (0 bytes, or more
    // than one block may hold, fail with ERR_ALLOC); asked for at most once a read.
    std::uint8_t* sized_block = nullptr;

    [[nodiscard]] std::uint8_t* sized(std::size_t bytes);
    template <std::size_t N>
    std::span<std::uint8_t, N> block(std::size_t slot) const {
        return std::span<std::uint8_t, N>{blocks[slot], N};
    }
};

struct Reader {
    const char* name;
    int (*probe)();
    int (*read)(ReaderScratch& scratch);
    std::array<std::size_t, READER_SCRATCH_SLOTS> scratch_bytes;  // 0 = slot not used
    std::size_t track_capacity;                                   // 0 = no builder
};

extern const Reader mtm_reader;
extern const Reader m669_reader;
extern const Reader ult_reader;
extern const Reader s3m_reader;
extern const Reader far_reader;
extern const Reader orb_reader;
extern const Reader mod_reader;

// The MOD probe without the untagged flag's say: a known tag, or an untagged header of
// plausible values.
[[nodiscard]] int mod_resembles();

enum ReaderIndex : std::size_t { READER_MTM, READER_669, READER_ULT, READER_S3M, READER_FAR, READER_ORB, READER_MOD };

// Order matters: the first probe that answers yes wins, so a file that two probes
// would accept goes to the earlier one (an ORB whose order list spells "SCRM" at
// byte 44 is read as S3M). MOD comes last: its tag sits at byte 1080, deep inside
// what any other format keeps there.
inline constexpr const Reader* readers[] = {&mtm_reader, &m669_reader, &ult_reader, &s3m_reader,
                                            &far_reader, &orb_reader,  &mod_reader};
inline constexpr std::size_t reader_count = sizeof readers / sizeof readers[0];
static_assert(reader_count == 7);
static_assert(readers[READER_MTM] == &mtm_reader && readers[READER_669] == &m669_reader &&
              readers[READER_ULT] == &ult_reader && readers[READER_S3M] == &s3m_reader &&
              readers[READER_FAR] == &far_reader && readers[READER_ORB] == &orb_reader &&
              readers[READER_MOD] == &mod_reader);

}  // namespace ruzizi
