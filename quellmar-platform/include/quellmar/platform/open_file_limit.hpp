#pragma once

namespace quellmar::platform {

// Raises the soft limit on open files to the hard limit. Every mounted archive stays open
// for the whole run, and under the common soft limit of 1024 a large content directory
// would otherwise lose archives to failed opens. Failure to raise it is not an error.
void raise_open_file_limit();

} // namespace quellmar::platform
