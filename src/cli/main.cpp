#include <cstdio>

#include "platform/console.hpp"

int main(int argc, char** argv) {
  platform::console::init_stdio();
  (void)argc;
  (void)argv;
  std::fputs("yav " YAV_VERSION "\n", stdout);
  return 0;
}
