// The player against its peer over the corpus. Every corpus module is converted with the
// built converter; the ORB is played with orbplay and the source with the reference
// player, and the two renders are compared (loudness envelope, pitch of the strongest
// partial, song duration). One table row per song, then the counts against the targets.
//
//   peer_corpus --ruzizi=PATH --orbplay=[PATH] --oracle=PATH --corpus=DIR
//               --exceptions=FILE --work=DIR [--sound-expected=FILE] [--timing-expected=FILE]
//               [--self] [--keep] [--only=NAME]...
//
// --self compares the reference player with itself and with a detuned and a
// time-stretched copy of its own render: the first must pass, the other two must fail,
// which shows the figures reject what they should.
//
// The timing target must be met. The sound target is reported; what must hold is that
// every song named in the --sound-expected file still passes the sound check, and every
// song in the --timing-expected file the timing check, so that the player never loses
// ground it had; a passing song missing from a list is named, to be added. Exit status 0 when both hold, 1 when not, 77 (skipped) when orbplay is
// not given.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/player/peer/peer_audio.h"
#include "tests/player/peer/peer_exceptions.h"
#include "tests/player/peer/peer_process.h"

namespace ruzizi {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_SKIPPED = 77;
constexpr const char* RENDER_SECONDS = "120";
constexpr double SELF_DETUNE = 1.03;   // half a semitone: far beyond the 1 % allowed
constexpr double SELF_STRETCH = 0.85;  // a song played this much slower no longer lines up

constexpr double TIMING_SHARE = 0.95;
constexpr double SOUND_SHARE = 0.90;

// Pitch of the ORB's notes against the reference player's for the same source, where the
// two differ. An MTM note lands one semitone lower in the ORB than the reference player
// places it, and plays that much lower. A Farandole note lands one octave higher, but the
// reference player sounds Farandole samples an octave above their stored rate, so the two
// meet again. Both players tune these formats' middle C to 8363 Hz.
struct FormatPitch {
    const char* extension;
    double ratio;
};
constexpr FormatPitch format_pitch[] = {
    {".mtm", 0.94387431268169349},  // 2^(-1/12)
    {".far", 1.0},
};
static_assert(sizeof format_pitch / sizeof format_pitch[0] == 2);

struct Options {
    fs::path ruzizi, orbplay, oracle, corpus, exceptions, work, sound_expected, timing_expected;
    bool self = false;
    bool keep = false;
    std::set<std::string> only;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

double pitch_ratio_of(const fs::path& source) {
    const std::string ext = lower(source.extension().string());
    for (const FormatPitch& f : format_pitch)
        if (ext == f.extension) return f.ratio;
    return 1.0;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string first_line(const fs::path& p) {
    std::string text = text_of(p);
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// "Duration: 3:25.250 (205.250 s)": the seconds in parentheses; negative when absent.
double info_seconds(const std::string& text) {
    const std::size_t at = text.find("Duration:");
    if (at == std::string::npos) return -1;
    const std::size_t open = text.find('(', at);
    if (open == std::string::npos) return -1;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str() + open + 1, &end);
    return end != text.c_str() + open + 1 ? seconds : -1;
}

struct Song {
    fs::path source;
    std::string name;
    bool converted = false;
    std::string exception;  // why the song is left out of the counts
    std::string problem;    // why a counted song could not be compared
    double reference_seconds = -1, player_seconds = -1;
    bool timing_ok = false;
    double envelope = 0;
    PitchAgreement pitch;
    bool sound_ok = false;
    // --self: the detuned and the stretched copies, each rejected or not
    bool detuned_rejected = false, stretched_rejected = false;
};

struct Figures {
    double envelope = 0;
    PitchAgreement pitch;
    bool ok() const { return envelope >= PEER_ENVELOPE_TARGET && pitch.agrees(); }
};

Figures compare(const MonoPcm& played, const MonoPcm& reference, double ratio) {
    const auto window = static_cast<std::size_t>(PEER_ENVELOPE_SECONDS * PEER_RATE);
    Figures f;
    f.envelope = peer_envelope_correlation(peer_rms_windows(played.frames, window), peer_rms_windows(reference.frames, window));
    f.pitch = peer_pitch_agreement(played, reference, ratio);
    return f;
}

class SongRun {
public:
    SongRun(const Options& o, Song& s) : o_(o), s_(s), base_(o.work / s.name) {}

    void convert() {
        const fs::path orb = orb_path();
        fs::remove(orb);
        s_.converted = exec({o_.ruzizi.string(), s_.source.string(), orb.string()}) == 0 && fs::exists(orb);
    }

    void compare_with_player() {
        const double ratio = pitch_ratio_of(s_.source);
        MonoPcm reference, played;
        if (!reference_render(reference)) return;
        const fs::path wav = path(".orb.wav");
        const int info = exec({o_.orbplay.string(), "--info", orb_path().string()});
        s_.player_seconds = info == 0 ? info_seconds(text_of(path(".out"))) : -1;
        if (s_.player_seconds < 0) return fail("orbplay --info: exit " + std::to_string(info) + " " + first_line(path(".err")));
        s_.timing_ok = peer_durations_agree(s_.player_seconds, s_.reference_seconds);
        const int rendered = exec({o_.orbplay.string(), "--mono", "--rate", std::to_string(PEER_RATE), "--seconds",
                                   RENDER_SECONDS, orb_path().string(), wav.string()});
        if (rendered != 0) return fail("orbplay: exit " + std::to_string(rendered) + " " + first_line(path(".err")));
        if (!read(wav, played)) return;
        const Figures f = compare(played, reference, ratio);
        s_.envelope = f.envelope;
        s_.pitch = f.pitch;
        s_.sound_ok = f.ok();
    }

    void compare_with_itself() {
        MonoPcm reference, again, detuned, stretched;
        if (!reference_render(reference) || !oracle_render({}, ".again.wav", again) ||
            !oracle_render({"--pitch", std::to_string(SELF_DETUNE)}, ".detuned.wav", detuned) ||
            !oracle_render({"--tempo", std::to_string(SELF_STRETCH)}, ".stretched.wav", stretched))
            return;
        s_.player_seconds = s_.reference_seconds;
        s_.timing_ok = true;
        const Figures f = compare(again, reference, 1.0);
        s_.envelope = f.envelope;
        s_.pitch = f.pitch;
        s_.sound_ok = f.ok();
        s_.detuned_rejected = !compare(detuned, reference, 1.0).ok();
        s_.stretched_rejected = !compare(stretched, reference, 1.0).ok();
    }

    void clean() {
        if (o_.keep) return;
        for (const char* suffix : {".out", ".err", ".ref.wav", ".orb.wav", ".again.wav", ".detuned.wav", ".stretched.wav"})
            fs::remove(path(suffix));
    }

private:
    fs::path path(const char* suffix) const { return fs::path(base_.string() + suffix); }
    fs::path orb_path() const { return path(".orb"); }
    int exec(const std::vector<std::string>& args) { return peer_run(args, path(".out"), path(".err")); }
    void fail(const std::string& why) { s_.problem = why; }

    bool read(const fs::path& wav, MonoPcm& pcm) {
        std::string why;
        if (!peer_read_wav(wav, pcm, why)) {
            fail(why);
            return false;
        }
        if (pcm.rate != PEER_RATE) {
            fail(wav.filename().string() + ": " + std::to_string(pcm.rate) + " Hz");
            return false;
        }
        return true;
    }

    bool oracle_render(const std::vector<std::string>& extra, const char* suffix, MonoPcm& pcm) {
        std::vector<std::string> args{o_.oracle.string(), "--seconds", RENDER_SECONDS};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(s_.source.string());
        args.push_back(path(suffix).string());
        const int status = exec(args);
        if (status != 0) {
            fail("openmpt_oracle: exit " + std::to_string(status) + " " + first_line(path(".err")));
            return false;
        }
        return read(path(suffix), pcm);
    }

    bool reference_render(MonoPcm& pcm) {
        const int status = exec({o_.oracle.string(), "--duration", s_.source.string()});
        if (status != 0) {
            fail("openmpt_oracle --duration: exit " + std::to_string(status) + " " + first_line(path(".err")));
            return false;
        }
        s_.reference_seconds = std::strtod(first_line(path(".out")).c_str(), nullptr);
        return oracle_render({}, ".ref.wav", pcm);
    }

    const Options& o_;
    Song& s_;
    fs::path base_;
};

template <typename Fn>
void in_parallel(std::vector<Song>& songs, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    const unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < songs.size();) fn(songs[i]);
        });
    for (std::thread& t : workers) t.join();
}

// A list of songs (the exceptions, the songs expected to pass): one song a line, its
// file name first and, for an exception, the reason after it;
// blank lines and lines starting with '#' are comments.
std::map<std::string, std::string> read_song_list(const fs::path& file) {
    std::map<std::string, std::string> listed;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t gap = line.find_first_of(" \t");
        const std::size_t reason = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        listed[line.substr(0, gap)] = reason == std::string::npos ? "" : line.substr(reason);
    }
    return listed;
}

// Every listed song must convert and qualify by its bytes, and every converted song that
// qualifies must be listed; otherwise the list has gone stale. Returns the complaints.
std::vector<std::string> check_exceptions(std::vector<Song>& songs, const std::map<std::string, std::string>& listed,
                                          bool whole_corpus) {
    std::vector<std::string> complaints;
    std::set<std::string> seen;
    for (Song& s : songs) {
        const std::string qualifies = peer_timing_exception(s.source);
        const bool is_listed = listed.count(s.name) != 0;
        if (is_listed) seen.insert(s.name);
        if (!s.converted) {
            if (is_listed) complaints.push_back(s.name + " is listed but does not convert");
            continue;
        }
        if (is_listed && qualifies.empty()) complaints.push_back(s.name + " is listed but its bytes do not qualify");
        if (!is_listed && !qualifies.empty()) complaints.push_back(s.name + " qualifies but is not listed: " + qualifies);
        if (is_listed) s.exception = qualifies;
    }
    if (whole_corpus)
        for (const auto& [name, reason] : listed)
            if (seen.count(name) == 0) complaints.push_back(name + " is listed but not in the corpus");
    return complaints;
}

// The songs that must keep passing a check (`what`: "sound" or "timing"): every listed
// song must be counted and pass. Returns the complaints; prints the passing songs the
// list does not name.
template <typename Passes>
std::vector<std::string> check_expected(const std::vector<Song>& songs, const fs::path& file, bool whole_corpus,
                                        const char* what, Passes&& passes) {
    if (!fs::is_regular_file(file)) return {"no list of songs expected to pass at " + file.string()};
    const std::map<std::string, std::string> listed = read_song_list(file);
    std::vector<std::string> complaints;
    std::set<std::string> seen;
    for (const Song& s : songs) {
        const bool ok = s.converted && s.exception.empty() && s.problem.empty() && passes(s);
        const bool is_listed = listed.count(s.name) != 0;
        if (is_listed) seen.insert(s.name);
        if (is_listed && !ok) complaints.push_back(s.name + " passed the " + what + " check before and fails it now");
        if (!is_listed && ok) std::printf("%s: %s passes now; add it to %s\n", what, s.name.c_str(), file.filename().c_str());
    }
    if (whole_corpus)
        for (const auto& [name, reason] : listed)
            if (seen.count(name) == 0) complaints.push_back(name + " is expected to pass but is not in the corpus");
    return complaints;
}

const char* yes_no(bool ok) { return ok ? "ok" : "FAIL"; }

void print_table(const std::vector<Song>& songs, bool self) {
    std::printf("%-46s %9s %9s %5s %7s %8s %6s %5s%s\n", "song", "ref s", "orb s", "time", "env r", "pitch", "wins",
                "sound", self ? "  detuned stretched" : "");
    for (const Song& s : songs) {
        std::printf("%-46s ", s.name.c_str());
        if (!s.converted) {
            std::printf("not converted, not counted\n");
        } else if (!s.exception.empty()) {
            std::printf("exception, not counted: %s\n", s.exception.c_str());
        } else if (!s.problem.empty()) {
            std::printf("%9.3f %9.3f FAIL: %s\n", s.reference_seconds, s.player_seconds, s.problem.c_str());
        } else {
            std::printf("%9.3f %9.3f %5s %7.4f %7.3f%% %6zu %5s", s.reference_seconds, s.player_seconds, yes_no(s.timing_ok),
                        s.envelope, 100 * s.pitch.median, s.pitch.windows, yes_no(s.sound_ok));
            if (self)
                std::printf("  %7s %9s", s.detuned_rejected ? "rejected" : "PASSED", s.stretched_rejected ? "rejected" : "PASSED");
            std::printf("\n");
        }
    }
}

int usage() {
    std::fputs("usage: peer_corpus --ruzizi=PATH --orbplay=[PATH] --oracle=PATH --corpus=DIR --exceptions=FILE\n"
               "                   --work=DIR [--sound-expected=FILE] [--timing-expected=FILE] [--self] [--keep]\n"
               "                   [--only=NAME]...\n",
               stderr);
    return 2;
}

int run_corpus(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::size_t eq = a.find('=');
        const std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "--ruzizi") o.ruzizi = value;
        else if (key == "--orbplay") o.orbplay = value;
        else if (key == "--oracle") o.oracle = value;
        else if (key == "--corpus") o.corpus = value;
        else if (key == "--exceptions") o.exceptions = value;
        else if (key == "--work") o.work = value;
        else if (key == "--sound-expected") o.sound_expected = value;
        else if (key == "--timing-expected") o.timing_expected = value;
        else if (key == "--only") o.only.insert(value);
        else if (a == "--self") o.self = true;
        else if (a == "--keep") o.keep = true;
        else return usage();
    }
    if (o.ruzizi.empty() || o.oracle.empty() || o.corpus.empty() || o.exceptions.empty() || o.work.empty()) return usage();
    if (!fs::is_directory(o.corpus)) {
        // A package may ship the project without the songs: nothing to compare then.
        std::printf("corpus folder missing: %s\n", o.corpus.c_str());
        return EXIT_SKIPPED;
    }
    std::error_code ec;
    fs::remove_all(o.work, ec);
    fs::create_directories(o.work);

    std::vector<Song> songs;
    for (const fs::directory_entry& e : fs::directory_iterator(o.corpus)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || lower(e.path().extension().string()) == ".md") continue;
        if (!o.only.empty() && o.only.count(name) == 0) continue;
        Song song;
        song.source = e.path();
        song.name = name;
        songs.push_back(song);
    }
    std::sort(songs.begin(), songs.end(), [](const Song& a, const Song& b) { return a.name < b.name; });

    in_parallel(songs, [&](Song& s) { SongRun(o, s).convert(); });
    const std::vector<std::string> stale = check_exceptions(songs, read_song_list(o.exceptions), o.only.empty());
    for (const std::string& c : stale) std::printf("exceptions file %s: %s\n", o.exceptions.c_str(), c.c_str());

    if (!o.self && o.orbplay.empty()) {
        std::printf("SKIPPED: orbplay is not built, so there is no player to compare with the peer%s\n",
                    stale.empty() ? "" : " (and the exceptions file is stale)");
        return stale.empty() ? EXIT_SKIPPED : 1;
    }
    in_parallel(songs, [&](Song& s) {
        if (!s.converted || !s.exception.empty()) return;
        SongRun r(o, s);
        if (o.self) r.compare_with_itself();
        else r.compare_with_player();
        r.clean();
    });
    print_table(songs, o.self);

    std::size_t counted = 0, timing = 0, sound = 0, converted = 0, excepted = 0, rejected = 0;
    for (const Song& s : songs) {
        converted += s.converted;
        excepted += s.converted && !s.exception.empty();
        if (!s.converted || !s.exception.empty()) continue;
        ++counted;
        timing += s.problem.empty() && s.timing_ok;
        sound += s.problem.empty() && s.sound_ok;
        rejected += s.problem.empty() && s.detuned_rejected && s.stretched_rejected;
    }
    const auto share = [&](std::size_t n) { return counted == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(counted); };
    std::printf("\n%zu songs, %zu convert, %zu exceptions, %zu counted\n", songs.size(), converted, excepted, counted);
    std::printf("timing: %zu of %zu (%.1f %%), target %.0f %%\n", timing, counted, 100 * share(timing), 100 * TIMING_SHARE);
    std::printf("sound:  %zu of %zu (%.1f %%), target %.0f %%\n", sound, counted, 100 * share(sound), 100 * SOUND_SHARE);
    std::vector<std::string> lost;
    const auto guard = [&](const fs::path& file, const char* what, auto passes) {
        if (o.self || file.empty()) return;
        for (const std::string& c : check_expected(songs, file, o.only.empty(), what, passes)) {
            std::printf("%s: %s\n", what, c.c_str());
            lost.push_back(c);
        }
    };
    guard(o.sound_expected, "sound", [](const Song& s) { return s.sound_ok; });
    guard(o.timing_expected, "timing", [](const Song& s) { return s.timing_ok; });
    bool pass = stale.empty() && lost.empty() && counted > 0 && share(timing) >= TIMING_SHARE;
    if (o.sound_expected.empty()) pass = pass && share(sound) >= SOUND_SHARE;
    if (o.self) {
        // The reference against itself must pass for every song, and both spoilt copies
        // must fail for every song, or the figures prove nothing.
        std::printf("detuned and stretched copies rejected: %zu of %zu\n", rejected, counted);
        pass = stale.empty() && counted > 0 && sound == counted && rejected == counted;
    }
    if (!o.keep) std::printf("to study a song's renders: add --keep --only=NAME, and find them in %s\n", o.work.c_str());
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) { return ruzizi::run_corpus(argc, argv); }
