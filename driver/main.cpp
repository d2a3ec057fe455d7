/*
 * Hands the command line to the driver unchanged.
 */
#include "driver/driver.h"

int main(int argc, char** argv) {
  // Returning from here would exit with 0; RunPelkar ends the process with its own code.
  driver::RunPelkar(argc, argv);
}
