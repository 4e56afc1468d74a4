// The player controls orbplay's options and keys reach.
#include "tools/orbplay.h"

namespace ruzizi {

// PLAYER CONTROLS: waiting for forever and gain_db in PlayerConfig.
PlayerConfig player_config_of(const Options& options) {
    PlayerConfig config = options.config;
    return config;
}

// PLAYER CONTROLS: waiting for seek_seconds and set_channel_mute.
std::unique_ptr<Player> open_configured_player(const Module& module, const PlayerConfig& config,
                                               const Options& options) {
    std::unique_ptr<Player> player = open_player(module, config);
    (void)options;
    return player;
}

bool player_controls_available() { return false; }

// PLAYER CONTROLS: waiting for seek_order(order, row); row 0 of the order until then.
int continue_at(Player& player, const PlayPosition& at) { return player.seek_order(at.order); }

// PLAYER CONTROLS: the rest wait for seek_seconds, set_channel_mute, set_gain_db,
// ChannelView::level and the speed and tempo in PlayPosition.
void seek_by_seconds(Player& player, double seconds) {
    (void)player;
    (void)seconds;
}

void mute_channel(Player& player, unsigned channel, bool muted) {
    (void)player;
    (void)channel;
    (void)muted;
}

void set_gain(Player& player, double db) {
    (void)player;
    (void)db;
}

double channel_level(const Player& player, unsigned channel) {
    const ChannelView view = player.channel(channel);
    return view.sounding ? view.volume / 64.0 : 0;
}

unsigned current_speed(const Player& player) {
    (void)player;
    return 0;
}

unsigned current_tempo(const Player& player) {
    (void)player;
    return 0;
}

double current_seconds(const Player& player) { return player.position().seconds; }

}  // namespace ruzizi
