#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tessaryn %s\n", VURN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "error: the agent cannot start yet; only --version is available\n");
  return 1;
}
