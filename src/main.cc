// Entry point: hands the platform's command line, environment, streams and clocks to
// the run sequence and exits with its code.
#include <chrono>

#include "cmd/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::prepareProcess();

  cmd::RunContext ctx;
  ctx.args = platform::commandLineEntries(argc, argv);
  ctx.env = settings::processEnvironment();
  ctx.out = platform::writeStdout;
  ctx.err = platform::writeStderr;
  ctx.monotonicNow = [] { return std::chrono::steady_clock::now(); };
  ctx.wallNow = [] { return std::chrono::system_clock::now(); };
  return cmd::run(ctx);
}
