// Writes one log line and ends: the colour decision is taken once per
// process, so the tests run this in fresh processes with standard output on
// a pipe or a terminal.
#include "folvane/base/log.h"

int main() {
  folvane::log::init();
  folvane::log::info("folvane_probe", "Probe");
  return 0;
}
