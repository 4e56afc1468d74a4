// Blocks that hold many guarded pieces at once: a helper thread writes finished
// tracks into one, and the loading thread counts each track as a guarded request of
// its own, in track order, so the requests it makes, the one a test refuses and the
// blocks live are what one heap block a track gives. Every piece goes back through
// guarded_free, as a heap block does; the memory goes once the maker has let go of
// the block and its last piece is freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruzizi {

struct SharedBlock;

// A block of `bytes` bytes (a multiple of 4096), aligned to its size where that is a
// power of two, held by its maker; null when the memory cannot be had (no error
// code: the caller takes the path without it).
[[nodiscard]] SharedBlock* shared_block_create(std::size_t bytes);
std::uint8_t* shared_block_bytes(SharedBlock* block);
// One guarded request of the calling thread for a piece of the block: 1, and the
// piece is a live guarded block until guarded_free takes it back; or 0 with
// ERR_ALLOC when it is the request that thread refuses.
[[nodiscard]] int shared_block_adopt(SharedBlock* block);
// One guarded request of the calling thread that takes no memory, counted and
// perhaps refused as any other: 1, or 0 with ERR_ALLOC.
[[nodiscard]] int guarded_request();
// The maker lets go; a block without pieces goes at once.
void shared_block_release(SharedBlock* block);
// The bytes of the shared block that holds `piece`: 1, or 0 when none does. They stay
// its block while the caller holds a piece of it.
[[nodiscard]] int shared_block_bounds(const void* piece, const std::uint8_t*& begin, const std::uint8_t*& end);

// While one lives, the calling thread works for a load on another: its guarded
// requests are neither counted nor refused (the loading thread counts what it keeps),
// and its blocks are counted on it alone and added to the process's count when it
// ends, where a block taken and freed for every track would otherwise have the
// helpers contend for the one count.
class HelperAccounting {
public:
    HelperAccounting();
    ~HelperAccounting();
    HelperAccounting(const HelperAccounting&) = delete;
    HelperAccounting& operator=(const HelperAccounting&) = delete;
};

// guarded_free of every block of the table (null entries are skipped), with the shared
// blocks looked up once for all of them.
void guarded_free_all(std::uint8_t* const* blocks, std::size_t count);

}  // namespace ruzizi
