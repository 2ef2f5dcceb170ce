// SPDX-License-Identifier: MIT
#include "quellmar/platform/status_line.hpp"

#include "quellmar/platform/write_all.hpp"

#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace quellmar::platform::status_line {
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
    static_cast<void>(write_all(STDERR_FILENO, l.drawn));
}

} // namespace

void show(std::string_view text) {
    Line& l = line();
    const std::lock_guard lock(l.mutex);
    if (l.retired)
        return;
    try {
        std::string drawn;
        drawn.reserve(text.size() + kClear.size());
        drawn.append("\r").append(text).append("\033[K");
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
        static_cast<void>(write_all(STDERR_FILENO, kClear));
    l.shown = false;
}

void retire() {
    Line& l = line();
    const std::lock_guard lock(l.mutex);
    if (l.shown)
        static_cast<void>(write_all(STDERR_FILENO, kClear));
    l.shown = false;
    l.retired = true;
}

// Always under the lock, so that a first redraw can never slip in between the check of
// whether the line is shown and the text written after it.
Gap::Gap() {
    Line& l = line();
    l.mutex.lock();
    if (l.shown)
        static_cast<void>(write_all(STDERR_FILENO, kClear));
}

Gap::~Gap() {
    Line& l = line();
    if (l.shown)
        draw(l);
    l.mutex.unlock();
}

} // namespace quellmar::platform::status_line
