// Entry point: hands the platform's command line, environment, streams and clocks to
// the run sequence and ends the process with its code.
#include <chrono>

#include "cmd/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::prepareProcess();

  int exitCode = 0;
  {
    cmd::RunContext ctx;
    ctx.args = platform::commandLineEntries(argc, argv);
    ctx.env = settings::processEnvironment();
    ctx.out = platform::writeStdout;
    ctx.err = platform::writeStderr;
    ctx.monotonicNow = [] { return std::chrono::steady_clock::now(); };
    ctx.wallNow = [] { return std::chrono::system_clock::now(); };
    exitCode = cmd::run(ctx);
  }
  // Not a return from main: on Windows a certificate check may have left a thread
  // blocked in a fetch, which an ordinary exit could wait for.
  platform::endProcess(exitCode);
}
