// Stands in for the program's entry in end-to-end tests of the capture switch: the same two
// steps, environment defaults and then the switch.
#include <cstdio>

#include "main/capture_switch.h"
#include "main/env_defaults.h"

int main(int argc, char** argv) {
  tallyfern::apply_environment_defaults();
  if (auto code = tallyfern::run_capture_switch(argc, argv)) return *code;
  std::fputs("no --capture-test switch given\n", stderr);
  return 101;
}
