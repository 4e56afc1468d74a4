// The player controls orbplay's options and keys reach.
#include <algorithm>
#include <cstdio>

#include "tools/orbplay.h"

namespace ruzizi {

PlayerConfig player_config_of(const Options& options) {
    PlayerConfig config = options.config;
    config.forever = options.forever;
    config.gain_db = options.gain_db;
    return config;
}

std::unique_ptr<Player> open_configured_player(const Module& module, const PlayerConfig& config,
                                               const Options& options) {
    std::unique_ptr<Player> player = open_player(module, config);
    if (!player) return player;
    for (unsigned c = 0; c < player->channel_count(); ++c)
        if (options.muted >> c & 1u) (void)player->set_channel_mute(c, true);
    // A start past the first pass was refused with the song's length (start_fits).
    if (options.start_seconds > 0) (void)player->seek_seconds(options.start_seconds);
    return player;
}

bool start_fits(const Module& module, const Options& options, const char* path) {
    if (options.start_seconds == 0 || options.start_seconds < song_length_of(module).seconds) return true;
    std::fprintf(stderr, "orbplay: %s: --start lies past the end of the song\n", path);
    return false;
}

// By song time, the voices are where they would be; the row is the way there for a
// time the first pass does not reach.
int continue_at(Player& player, const PlayPosition& at) {
    return player.seek_seconds(at.seconds) || player.seek_order(at.order, at.row);
}

void seek_by_seconds(Player& player, double seconds) {
    // A time past the end of the first pass leaves the player where it is.
    (void)player.seek_seconds(std::max(0.0, player.position().seconds + seconds));
}

}  // namespace ruzizi
