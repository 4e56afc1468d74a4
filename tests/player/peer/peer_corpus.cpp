// The player against its peer over the corpus. Every corpus module is converted with the
// built converter; the ORB is played with orbplay and the source with the reference
// player, and the two renders are compared in song time (loudness envelope, pitch of the
// strongest partial) and by their durations. One table row per module, then the counts.
//
//   peer_corpus --ruzizi=PATH --orbplay=[PATH] --oracle=PATH --corpus=DIR
//               --exceptions=FILE --player-tests=DIR --work=DIR [--self] [--keep] [--only=NAME]...
//
// --self compares the reference player with itself and with a detuned and a
// time-stretched copy of its own render: the first must pass, the other two must fail,
// which shows the figures reject what they should.
//
// Real songs (file names beginning "m-" or "p-") must agree in timing and in sound for
// PEER_REAL_SHARE of those counted. Every module that falls short of either check, real
// song or behaviour module, must have its row in the table of shortfalls with a cause that
// holds (peer_shortfalls.h), and every module with a row must fall short. Exit status 0
// when all of that holds, 1 when not, 77 (skipped) when orbplay is not given.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/player/peer/peer_audio.h"
#include "tests/player/peer/peer_exceptions.h"
#include "tests/player/peer/peer_process.h"
#include "tests/player/peer/peer_shortfalls.h"

namespace ruzizi {
namespace {

namespace fs = std::filesystem;

constexpr int EXIT_SKIPPED = 77;
constexpr const char* RENDER_SECONDS = "120";
constexpr double SELF_DETUNE = 1.03;   // half a semitone: far beyond the 1 % allowed
constexpr double SELF_STRETCH = 0.85;  // a song played this much slower no longer lines up

constexpr double PEER_REAL_SHARE = 0.97;

// Pitch of the ORB's notes against the reference player's for the same source, where the
// two differ. An MTM note lands one semitone lower in the ORB than the reference player
// places it, and plays that much lower, by the reader's note table, whose steps are not
// equally tempered. A Farandole note lands one octave higher, but the reference player
// sounds Farandole samples an octave above their stored rate, so the two meet again. Both
// players tune these formats' middle C to 8363 Hz.
//
// The reference player renders these formats transposed by the ratio, and the song's
// median ratio against that render must lie near 1, the errors measured against it. The
// transposition belongs in the render: a transposed sample also plays longer, so a drum's
// spectrum in a short window moves by other than the ratio, and the reference against its
// own transposed render already misses a median error of 1 % (m-fall1.mtm: 1.07 %).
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
    fs::path ruzizi, orbplay, oracle, corpus, exceptions, player_tests, work;
    bool self = false;
    bool keep = false;
    std::set<std::string> only;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const FormatPitch* format_pitch_of(const fs::path& source) {
    const std::string ext = lower(source.extension().string());
    for (const FormatPitch& f : format_pitch)
        if (ext == f.extension) return &f;
    return nullptr;
}

std::string format_of(const fs::path& source) {
    std::string ext = source.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ext.empty() ? "?" : ext.substr(1);
}

bool is_real_song(const std::string& name) { return name.rfind("m-", 0) == 0 || name.rfind("p-", 0) == 0; }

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
    bool real = false;
    bool converted = false;
    std::string exception;  // why the song is left out of the counts
    std::string problem;    // why a counted song could not be compared
    double reference_seconds = -1, player_seconds = -1;
    bool timing_ok = false;
    SoundFigures sound;
    bool sound_ok = false;
    const Shortfall* shortfall = nullptr;  // its row in the table of shortfalls
    // --self: the detuned and the stretched copies, each rejected or not
    bool detuned_rejected = false, stretched_rejected = false;

    bool counted() const { return converted && exception.empty(); }
    bool falls_short() const { return !problem.empty() || !timing_ok || !sound_ok; }
};

class SongRun {
public:
    SongRun(const Options& o, Song& s) : o_(o), s_(s), base_(o.work / s.name) {}

    void convert() {
        const fs::path orb = orb_path();
        fs::remove(orb);
        s_.converted = exec({o_.ruzizi.string(), s_.source.string(), orb.string()}) == 0 && fs::exists(orb);
    }

    void compare_with_player() {
        MonoPcm reference, played;
        const FormatPitch* pitch = format_pitch_of(s_.source);
        const double transposed = pitch == nullptr ? 1.0 : pitch->ratio;
        if (!reference_render(reference, transposed)) return;
        const fs::path wav = path(".orb.wav");
        const int info = exec({o_.orbplay.string(), "--info", orb_path().string()});
        s_.player_seconds = info == 0 ? info_seconds(text_of(path(".out"))) : -1;
        if (s_.player_seconds < 0) return fail("orbplay --info: exit " + std::to_string(info) + " " + first_line(path(".err")));
        s_.timing_ok = peer_durations_agree(s_.player_seconds, s_.reference_seconds);
        const int rendered = exec({o_.orbplay.string(), "--mono", "--rate", std::to_string(PEER_RATE), "--seconds",
                                   RENDER_SECONDS, orb_path().string(), wav.string()});
        if (rendered != 0) return fail("orbplay: exit " + std::to_string(rendered) + " " + first_line(path(".err")));
        if (!read(wav, played)) return;
        s_.sound = peer_compare_sound(played, reference, {1.0, pitch != nullptr});
        s_.sound.pitch.ratio *= transposed;  // shown against the untransposed reference
        s_.sound_ok = s_.sound.agrees();
    }

    void compare_with_itself() {
        MonoPcm reference, again, detuned, stretched;
        if (!reference_render(reference, 1.0) || !oracle_render({}, ".again.wav", again) ||
            !oracle_render({"--pitch", std::to_string(SELF_DETUNE)}, ".detuned.wav", detuned) ||
            !oracle_render({"--tempo", std::to_string(SELF_STRETCH)}, ".stretched.wav", stretched))
            return;
        s_.player_seconds = s_.reference_seconds;
        s_.timing_ok = true;
        // The song's own rule, expecting the reference's own pitch: a measured ratio must
        // still notice half a semitone.
        const PitchRule rule{1.0, format_pitch_of(s_.source) != nullptr};
        s_.sound = peer_compare_sound(again, reference, rule);
        s_.sound_ok = s_.sound.agrees();
        s_.detuned_rejected = !peer_compare_sound(detuned, reference, rule).agrees();
        s_.stretched_rejected = !peer_compare_sound(stretched, reference, rule).agrees();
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

    bool reference_render(MonoPcm& pcm, double transposed) {
        const int status = exec({o_.oracle.string(), "--duration", s_.source.string()});
        if (status != 0) {
            fail("openmpt_oracle --duration: exit " + std::to_string(status) + " " + first_line(path(".err")));
            return false;
        }
        s_.reference_seconds = std::strtod(first_line(path(".out")).c_str(), nullptr);
        if (transposed == 1.0) return oracle_render({}, ".ref.wav", pcm);
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.17g", transposed);
        return oracle_render({"--pitch", ratio}, ".ref.wav", pcm);
    }

    const Options& o_;
    Song& s_;
    fs::path base_;
};

template <typename Fn>
void in_parallel(std::vector<Song>& songs, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    // JOBS, as the test command sets it, keeps the renders within the processors given.
    const char* given = std::getenv("JOBS");
    const unsigned jobs = std::max(1u, given != nullptr ? static_cast<unsigned>(std::atoi(given)) : std::thread::hardware_concurrency());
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

const char* verdict_of(const Song& s) {
    if (!s.problem.empty()) return "not compared";
    if (s.timing_ok && s.sound_ok) return "agrees";
    if (!s.timing_ok && !s.sound_ok) return "both differ";
    return s.timing_ok ? "sound differs" : "time differs";
}

void print_cause(const Shortfall& row) {
    if (row.cause == ShortfallCause::ORB_LACKS) {
        std::printf("    (a) the ORB lacks %s\n", row.what);
    } else if (row.cause == ShortfallCause::OPEN_QUESTION) {
        std::printf("    open question: %s\n", row.what);
    } else {
        std::printf("    (b) the peer deviates: %s\n", row.what);
        std::printf("        the tracker's behaviour: %s\n", row.player_test);
    }
}

// One line a module, the name column as wide as the longest name; a module with a row in
// the table of shortfalls has its cause on the next line, so that no line runs long.
void print_table(const std::vector<Song>& songs, bool self) {
    int width = 6;
    for (const Song& s : songs) width = std::max(width, static_cast<int>(s.name.size()));
    std::printf("%-*s %-4s %4s %8s %8s %6s %7s %6s %s\n", width, "module", "fmt", "kind", "peer s", "orb s", "env r",
                "pitch", "ratio", self ? "verdict       detuned, stretched" : "verdict");
    for (const Song& s : songs) {
        std::printf("%-*s %-4s %4s ", width, s.name.c_str(), format_of(s.source).c_str(), s.real ? "song" : "beh");
        if (!s.converted) {
            std::printf("not converted, not counted\n");
        } else if (!s.exception.empty()) {
            std::printf("timing exception, not counted: %s\n", s.exception.c_str());
        } else if (!s.problem.empty()) {
            std::printf("%8.3f %8.3f %-29s %s\n", s.reference_seconds, s.player_seconds, verdict_of(s), s.problem.c_str());
        } else {
            std::printf("%8.3f %8.3f %6.4f %6.3f%% %6.4f ", s.reference_seconds, s.player_seconds, s.sound.envelope,
                        100 * s.sound.pitch.median, s.sound.pitch.ratio);
            if (self)
                std::printf("%-13s %s, %s\n", verdict_of(s), s.detuned_rejected ? "rejected" : "PASSED",
                            s.stretched_rejected ? "rejected" : "PASSED");
            else
                std::printf("%s\n", verdict_of(s));
            if (!self && s.shortfall != nullptr) print_cause(*s.shortfall);
        }
    }
}

// Every counted module that falls short needs its row, every row a counted module that
// falls short, and every row's cause must hold. Returns the complaints.
std::vector<std::string> check_shortfalls(std::vector<Song>& songs, const std::string& player_tests_text, bool whole_corpus) {
    std::vector<std::string> complaints;
    std::set<std::string> seen;
    for (Song& s : songs) {
        s.shortfall = peer_shortfall_of(s.name);
        if (s.shortfall != nullptr) seen.insert(s.name);
        if (!s.counted()) {
            if (s.shortfall != nullptr) complaints.push_back(s.name + " has a shortfall row but is not counted");
            continue;
        }
        if (!s.problem.empty()) {
            complaints.push_back(s.name + " could not be compared: " + s.problem);
            continue;
        }
        if (s.shortfall == nullptr) {
            if (s.falls_short())
                complaints.push_back(s.name + " falls short (" + verdict_of(s) + ") without a cause: a player fault");
            continue;
        }
        if (!s.falls_short()) complaints.push_back(s.name + " agrees now: remove its shortfall row");
        std::ifstream in(s.source, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string wrong = peer_shortfall_complaint(*s.shortfall, bytes, player_tests_text);
        if (!wrong.empty()) complaints.push_back(s.name + ": " + wrong);
    }
    if (whole_corpus)
        for (const Shortfall& row : peer_shortfalls())
            if (seen.count(row.module) == 0) complaints.push_back(std::string(row.module) + " has a shortfall row but is not in the corpus");
    return complaints;
}

// The text of every test source of the player, where the named tests must be found.
std::string player_tests_text(const fs::path& dir) {
    std::string text;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".cpp") text += text_of(e.path());
    return text;
}

int usage() {
    std::fputs("usage: peer_corpus --ruzizi=PATH --orbplay=[PATH] --oracle=PATH --corpus=DIR --exceptions=FILE\n"
               "                   --player-tests=DIR --work=DIR [--self] [--keep] [--only=NAME]...\n",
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
        else if (key == "--player-tests") o.player_tests = value;
        else if (key == "--only") o.only.insert(value);
        else if (a == "--self") o.self = true;
        else if (a == "--keep") o.keep = true;
        else return usage();
    }
    if (o.ruzizi.empty() || o.oracle.empty() || o.corpus.empty() || o.exceptions.empty() || o.work.empty() ||
        o.player_tests.empty())
        return usage();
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
        song.real = is_real_song(name);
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
    const std::vector<std::string> unexplained =
        o.self ? std::vector<std::string>{} : check_shortfalls(songs, player_tests_text(o.player_tests), o.only.empty());
    print_table(songs, o.self);

    std::size_t converted = 0, excepted = 0, rejected = 0;
    struct Tally {
        std::size_t counted = 0, timing = 0, sound = 0, agree = 0, orb_lacks = 0, peer_deviates = 0, open = 0;
        double share(std::size_t n) const { return counted == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(counted); }
    } real, behaviour;
    for (const Song& s : songs) {
        converted += s.converted;
        excepted += s.converted && !s.exception.empty();
        if (!s.counted()) continue;
        Tally& t = s.real ? real : behaviour;
        const bool compared = s.problem.empty();
        ++t.counted;
        t.timing += compared && s.timing_ok;
        t.sound += compared && s.sound_ok;
        t.agree += compared && !s.falls_short();
        t.orb_lacks += s.shortfall != nullptr && s.shortfall->cause == ShortfallCause::ORB_LACKS;
        t.peer_deviates += s.shortfall != nullptr && s.shortfall->cause == ShortfallCause::PEER_DEVIATES;
        t.open += s.shortfall != nullptr && s.shortfall->cause == ShortfallCause::OPEN_QUESTION;
        rejected += compared && s.detuned_rejected && s.stretched_rejected;
    }
    std::printf("\n%zu modules, %zu convert, %zu timing exceptions, %zu counted: %zu real songs, %zu behaviour modules\n",
                songs.size(), converted, excepted, real.counted + behaviour.counted, real.counted, behaviour.counted);
    for (const auto& [what, t] : {std::pair<const char*, const Tally&>{"real songs", real}, {"behaviour modules", behaviour}}) {
        std::printf("%s: timing %zu of %zu (%.1f %%), sound %zu of %zu (%.1f %%), both %zu; shortfalls: %zu ORB lacks, "
                    "%zu peer deviates, %zu open questions\n",
                    what, t.timing, t.counted, 100 * t.share(t.timing), t.sound, t.counted, 100 * t.share(t.sound), t.agree,
                    t.orb_lacks, t.peer_deviates, t.open);
    }
    std::printf("target for real songs: timing and sound each %.0f %%\n", 100 * PEER_REAL_SHARE);
    for (const std::string& c : unexplained) std::printf("shortfall table: %s\n", c.c_str());
    bool pass = stale.empty() && unexplained.empty() && real.counted + behaviour.counted > 0 &&
                real.share(real.timing) >= PEER_REAL_SHARE && real.share(real.sound) >= PEER_REAL_SHARE;
    if (o.self) {
        // The reference against itself must pass for every song, and both spoilt copies
        // must fail for every song, or the figures prove nothing.
        const std::size_t counted = real.counted + behaviour.counted;
        std::printf("detuned and stretched copies rejected: %zu of %zu\n", rejected, counted);
        pass = stale.empty() && counted > 0 && real.sound + behaviour.sound == counted && rejected == counted;
    }
    if (!o.keep) std::printf("to study a song's renders: add --keep --only=NAME, and find them in %s\n", o.work.c_str());
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) { return ruzizi::run_corpus(argc, argv); }
