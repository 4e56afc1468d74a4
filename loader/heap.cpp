// The guarded heap: every block of the library, counted, and one request a test may
// have refused.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "loader/accounting.h"
#include "loader/reader_kit.h"

namespace ruzizi {

namespace {
// A module may be freed on another thread than the one that loaded it, so the count
// of live blocks is the process's. The requests are counted process-wide too; a test
// that refuses one loads on one thread.
std::atomic<std::size_t> blocks_live{0};
std::atomic<std::size_t> requests{0};
std::atomic<std::size_t> fail_at{0};  // request number that is refused; 0 = none

// The largest block one request may take; the format's platform could not address more.
constexpr std::uint64_t BLOCK_LIMIT = 65535;

// Every request counts, and one of them may be the one to refuse.
[[nodiscard]] bool request_granted() {
    const std::size_t request = requests.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t refused = fail_at.load(std::memory_order_relaxed);
    if (refused != 0 && request == refused) {
        last_error = ERR_ALLOC;
        return false;
    }
    return true;
}

// Every heap block of the library passes through here, so tests can count live
// blocks and refuse the n-th request.
void* alloc_block(std::size_t bytes, bool zeroed) {
    if (!request_granted()) return nullptr;
    void* block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block == nullptr) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    blocks_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

}  // namespace

void* guarded_malloc(std::size_t size) {
    if (size == 0 || size > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(size, false);
}

void* guarded_calloc(std::size_t count, std::size_t size) {
    std::uint64_t bytes = std::uint64_t{count} * size;
    if (count != 0 && bytes / count != size) bytes = BLOCK_LIMIT + 1;
    if (bytes == 0 || bytes > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(static_cast<std::size_t>(bytes), true);
}

void* guarded_table(std::size_t count, std::size_t entry_dos, std::size_t host_entry) {
    if (count == 0 || std::uint64_t{count} * entry_dos > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(count * host_entry, true);
}

void guarded_free(void* block) {
    if (block == nullptr) return;
    blocks_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

std::size_t live_blocks() { return blocks_live.load(std::memory_order_relaxed); }
std::size_t allocation_count() { return requests.load(std::memory_order_relaxed); }
void fail_allocation_at(std::size_t n) {
    requests.store(0, std::memory_order_relaxed);
    fail_at.store(n, std::memory_order_relaxed);
}

}  // namespace ruzizi
