// SPDX-License-Identifier: MIT
#pragma once

namespace quellmar::platform {

// Makes SIGINT, SIGTERM and SIGHUP (Ctrl-C, a cancelled CI job, `timeout`, a closed terminal)
// remove every temporary file that an OutputFile holds at that moment, then end the process as
// the signal would have: killed by it, which a shell reports as status 128+N. The handler
// calls nothing but unlinkat() before it restores the signal's default action and raises it
// again.
//
// For a program's main, once, before any output is opened: a library never installs a signal
// handler. A signal that the process ignores when this is called (started by nohup, or in the
// background of a script) stays ignored.
void remove_temporaries_on_termination_signals();

} // namespace quellmar::platform
