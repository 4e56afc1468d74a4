// The terminal while orbplay plays: raw keys, a status block redrawn in place, and the
// terminal's settings given back on every way out.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "convert/output_file.h"
#include "tools/orbplay.h"

namespace ruzizi {
namespace {

// What a signal handler needs to give the terminal back: plain data, set before the
// handlers are installed.
struct termios saved_settings {};
std::atomic<bool> terminal_taken{false};
std::atomic<bool> suspend_asked{false};
std::atomic<bool> continued{false};
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handlers set the flags");

constexpr char SHOW_CURSOR[] = "\033[?25h";
constexpr char HIDE_CURSOR[] = "\033[?25l";

// Signals that end the process: the terminal is given back first, then the handler
// that was there before (the clean-up of temporary files) runs, or the default action.
// The same signals as the clean-up of temporary files, by number.
struct sigaction previous_actions[NSIG];

bool is_ending_signal(int signal_number) {
    sigset_t ending;
    sigemptyset(&ending);
    add_cleanup_signals(ending);
    return sigismember(&ending, signal_number) == 1;
}

void restore_terminal_now() {
    if (!terminal_taken.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    // Only async-signal-safe calls here: write, not stdio.
    ssize_t ignored = write(STDOUT_FILENO, SHOW_CURSOR, sizeof SHOW_CURSOR - 1);
    ignored = write(STDOUT_FILENO, "\r\n", 2);
    (void)ignored;
}

void give_back_and_end(int signal_number) {
    restore_terminal_now();
    if (signal_number > 0 && signal_number < NSIG) {
        struct sigaction& previous = previous_actions[signal_number];
        sigaction(signal_number, &previous, nullptr);
        if (previous.sa_handler == SIG_IGN) return;
        if (previous.sa_handler != SIG_DFL) {
            previous.sa_handler(signal_number);
            return;
        }
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void note_suspend(int) { suspend_asked.store(true); }
void note_continue(int) { continued.store(true); }
void note_resize(int) { resized.store(true); }

void install(int signal_number, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, previous);
}

unsigned terminal_width() {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Bytes read but not yet taken as keys.
std::string pending;

KeyPress take_key() {
    KeyPress press;
    if (pending.empty()) return press;
    std::size_t used = 1;
    const char c = pending[0];
    if (c == '\033') {
        // Arrow keys: ESC [ A..D, or ESC O A..D in the terminal's application mode.
        if (pending.size() >= 3 && (pending[1] == '[' || pending[1] == 'O')) {
            used = 3;
            switch (pending[2]) {
            case 'A': press.key = Key::PREVIOUS_ORDER; break;
            case 'B': press.key = Key::NEXT_ORDER; break;
            case 'C': press.key = Key::FORWARD; break;
            case 'D': press.key = Key::BACK; break;
            default: break;
            }
        }
    } else if (c >= '1' && c <= '9') {
        press.key = Key::MUTE;
        press.channel = static_cast<unsigned>(c - '1');
    } else {
        switch (c) {
        case ' ': press.key = Key::PAUSE; break;
        case '[': press.key = Key::PREVIOUS_ORDER; break;
        case ']': press.key = Key::NEXT_ORDER; break;
        case 'n': press.key = Key::NEXT_FILE; break;
        case 'p': press.key = Key::PREVIOUS_FILE; break;
        case 'l': press.key = Key::LOOP; break;
        case '0': press.key = Key::MUTE; press.channel = 9; break;
        case '+': case '=': press.key = Key::GAIN_UP; break;
        case '-': press.key = Key::GAIN_DOWN; break;
        case 'q': case 'Q': case 3: press.key = Key::QUIT; break;  // 3: Ctrl-C
        case 26: press.key = Key::SUSPEND; break;                   // Ctrl-Z
        default: break;
        }
    }
    pending.erase(0, used);
    return press;
}
}  // namespace

bool Screen::wanted() { return isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0; }

Screen::Screen() {
    tcgetattr(STDIN_FILENO, &saved_settings);
    for (int s = 1; s < NSIG; ++s) {
        if (is_ending_signal(s)) install(s, give_back_and_end, &previous_actions[s]);
    }
    install(SIGTSTP, note_suspend, nullptr);
    install(SIGCONT, note_continue, nullptr);
    install(SIGWINCH, note_resize, nullptr);
    take();
}

Screen::~Screen() {
    give_back();
    signal(SIGTSTP, SIG_DFL);
    signal(SIGCONT, SIG_DFL);
    signal(SIGWINCH, SIG_DFL);
    for (int s = 1; s < NSIG; ++s) {
        if (is_ending_signal(s)) sigaction(s, &previous_actions[s], nullptr);
    }
}

// Ctrl-C and Ctrl-Z arrive as keys (no ISIG), so that they end or stop orbplay only
// after it has given the terminal back.
void Screen::take() {
    struct termios raw = saved_settings;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    terminal_taken.store(true);
    write_whole(STDOUT_FILENO, HIDE_CURSOR);
    width_ = terminal_width();
    drawn_ = 0;
}

void Screen::give_back() { restore_terminal_now(); }

KeyPress Screen::read_key(int milliseconds) {
    if (pending.empty()) {
        struct pollfd in {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, milliseconds) > 0) {
            char bytes[64];
            const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
            if (n > 0) pending.append(bytes, static_cast<std::size_t>(n));
        }
    }
    return take_key();
}

void Screen::draw(const std::vector<std::string>& lines) {
    if (continued.exchange(false)) take();  // stopped from outside: the shell may have reset the terminal
    std::string out;
    if (resized.exchange(false)) {
        width_ = terminal_width();
        out += "\033[H\033[2J";  // the old block has reflowed; start over at the top
        drawn_ = 0;
    }
    if (drawn_ > 0) {
        out += '\r';
        if (drawn_ > 1) out += "\033[" + std::to_string(drawn_ - 1) + "A";
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        // One column short of the width, so that no line wraps and moves the block.
        out += lines[i].substr(0, width_ > 1 ? width_ - 1 : 1);
        out += "\033[K";
    }
    if (lines.size() < drawn_) out += "\033[J";
    write_whole(STDOUT_FILENO, out);
    drawn_ = lines.size();
}

void Screen::leave_block() {
    if (drawn_ > 0) write_whole(STDOUT_FILENO, "\r\n");
    drawn_ = 0;
}

void Screen::suspend() {
    give_back();
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Running again.
    install(SIGTSTP, note_suspend, nullptr);
    continued.store(false);
    take();
}

bool Screen::suspend_requested() { return suspend_asked.exchange(false); }

}  // namespace ruzizi
