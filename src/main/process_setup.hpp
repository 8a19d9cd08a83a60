#pragma once
// Process set-up shared by the program and the programs that run its commands without windows.

namespace orvalis {

// What the process needs before anything else: descriptors 0-2 open (on /dev/null when
// closed), SIGPIPE ignored, the open-files limit raised, large blocks mapped on their own, the
// calling thread named "main".
void prepare_process();

}  // namespace orvalis
