/* The process-start floor: a static program that does nothing (or, given seconds, only sleeps). */
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc > 1) {
    struct timespec t = {atoi(argv[1]), 0};
    nanosleep(&t, NULL);
  }
  return 0;
}
