// SPDX-License-Identifier: MIT
#include "text_hash.hpp"

#include <array>
#include <chrono>
#include <sys/random.h>
#include <unistd.h>

namespace quellmar::dat {

namespace {

// Without the system's random source (a kernel older than 3.17, or a pool not yet seeded
// early in boot), the clocks, the process id and where the stack and the code lie still
// differ from run to run and cannot be known in advance by whoever wrote a table.
TextHashKey key_from_circumstances() {
    const int local = 0;
    const std::array<std::uint64_t, 5> circumstances{
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(::getpid()), reinterpret_cast<std::uintptr_t>(&local),
        reinterpret_cast<std::uintptr_t>(&key_from_circumstances)};
    const std::string_view bytes(reinterpret_cast<const char*>(circumstances.data()),
                                 sizeof circumstances);
    return {hash_text(bytes, {0, 1}), hash_text(bytes, {2, 3})};
}

TextHashKey draw_key() {
    std::array<std::uint64_t, 2> words{};
    if (::getrandom(words.data(), sizeof words, GRND_NONBLOCK) ==
        static_cast<ssize_t>(sizeof words))
        return {words[0], words[1]};
    return key_from_circumstances();
}

} // namespace

const TextHashKey& process_text_hash_key() {
    static const TextHashKey key = draw_key();
    return key;
}

} // namespace quellmar::dat
