// QuorvelApp: one window, one instance at a time.
#include "shell/program.h"
#include "shell/quorvel_backend.h"

int main(int argc, char** argv) {
  quorvel::shell::ProgramSetup setup;
  setup.make_backend = &quorvel::shell::make_quorvel_backend;
  return quorvel::shell::program_main(argc, argv, setup);
}
