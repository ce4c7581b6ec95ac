/*
 * Hands control to run, which never returns: the process ends inside it.
 */
#include "src/lib.hpp"

int main() {
  harvelo::run();
}
