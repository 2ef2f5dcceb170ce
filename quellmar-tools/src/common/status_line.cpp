// SPDX-License-Identifier: MIT
#include "common/status_line.hpp"

#include "quellmar/platform/write_all.hpp"

#include <mutex>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quellmar::tools::status_line {
namespace {

// Carriage return, the text, then "erase to the end of the line": a shorter text leaves
// nothing of a longer one behind.
constexpr std::string_view kClear = "\r\033[K";

struct Line {
    std::mutex mutex;
    std::string drawn; // "\r" + text + "\033[K"
    bool shown = false;
    bool retired = false; // nothing shows any more
};

Line& line() {
    static Line instance;
    return instance;
}

void draw(const Line& l) {
    static_cast<void>(platform::write_all(STDERR_FILENO, l.drawn));
}

// The text as it fits on one line of the terminal, one column short of its width: a line that
// fills the last column, or wraps, leaves the cursor on the next line, and the next redraw
// would leave this one behind. Cut between characters (UTF-8), never inside one; the width is
// asked anew each time, so that a resized window is followed.
std::string_view fitted(std::string_view text) {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return text;
    const std::size_t room = size.ws_col - 1U;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts_a_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts_a_character && characters++ == room)
            return text.substr(0, at);
    }
    return text;
}

} // namespace

void show(std::string_view text) {
    Line& l = line();
    const std::lock_guard lock(l.mutex);
    if (l.retired)
        return;
    try {
        const std::string_view shown = fitted(text);
        std::string drawn;
        drawn.reserve(shown.size() + kClear.size());
        drawn.append("\r").append(shown).append("\033[K");
        l.drawn.swap(drawn);
    } catch (const std::bad_alloc&) {
        // A status line is worth no failure: it stays as it was.
        return;
    }
    draw(l);
    l.shown = true;
}

void clear() {
    Line& l = line();
    const std::lock_guard lock(l.mutex);
    if (l.shown)
        static_cast<void>(platform::write_all(STDERR_FILENO, kClear));
    l.shown = false;
}

void retire() {
    Line& l = line();
    const std::lock_guard lock(l.mutex);
    if (l.shown)
        static_cast<void>(platform::write_all(STDERR_FILENO, kClear));
    l.shown = false;
    l.retired = true;
}

// Always under the lock, so that a first redraw can never slip in between the check of
// whether the line is shown and the text written after it.
Gap::Gap() {
    Line& l = line();
    l.mutex.lock();
    if (l.shown)
        static_cast<void>(platform::write_all(STDERR_FILENO, kClear));
}

Gap::~Gap() {
    Line& l = line();
    if (l.shown)
        draw(l);
    l.mutex.unlock();
}

} // namespace quellmar::tools::status_line
