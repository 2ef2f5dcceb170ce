// SPDX-License-Identifier: MIT
#include "quellmar/platform/termination_cleanup.hpp"

#include "temporary_registry.hpp"

#include <csignal>

namespace quellmar::platform {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_termination_signal(int signal) {
    remove_registered_temporaries();
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    ::sigaction(signal, &fatal, nullptr);
    // Blocked while this handler runs: delivered, with its default action, when it returns.
    ::raise(signal);
}

} // namespace

void remove_temporaries_on_termination_signals() {
    struct sigaction cleanup {};
    cleanup.sa_handler = on_termination_signal;
    sigemptyset(&cleanup.sa_mask);
    // One handler at a time: a second signal waits until the first has removed the files.
    for (const int signal : kTerminationSignals)
        sigaddset(&cleanup.sa_mask, signal);
    for (const int signal : kTerminationSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &cleanup, nullptr);
    }
}

} // namespace quellmar::platform
