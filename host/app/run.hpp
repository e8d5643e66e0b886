#pragma once

namespace selka {

// The host's run routine: builds the packaged context, enforces a single instance, opens the
// main window and runs the event loop. Answers the process exit code.
int run(int argc, char** argv);

}  // namespace selka
