#include "services/host.h"

namespace services {

int JoinArguments(int argc, char** argv, char* tail) {
  int n = 0;
  for (int k = 1; k < argc && n < 127; ++k) {
    if (k > 1) tail[n++] = ' ';
    for (const char* c = argv[k]; *c != '\0' && n < 127; ++c) tail[n++] = *c;
  }
  tail[n] = '\0';
  return n;
}

}  // namespace services
