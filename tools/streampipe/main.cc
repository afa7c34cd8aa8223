// streampipe --bytes N --streams K --loss P --dup P --reorder P --seed S
// Prints one JSON line of figures; exits 1 when any stream's bytes differ, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/streampipe/stream_pipe.h"

namespace {

int Usage(const std::string& msg) {
  std::fprintf(stderr, "streampipe: %s\nusage: streampipe --bytes N [--streams K] [--loss P] "
               "[--dup P] [--reorder P] [--seed S]\n", msg.c_str());
  return 2;
}

bool ParseU64(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && s[0] != '-';
}

bool ParseProb(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  streampipe::Options o;
  bool haveBytes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const char* v = argv[++i];
    uint64_t n = 0;
    if (a == "--bytes") {
      if (!ParseU64(v, o.bytes)) return Usage("bad --bytes");
      haveBytes = true;
    } else if (a == "--streams") {
      if (!ParseU64(v, n) || n < 1 || n > 1000) return Usage("--streams must be 1..1000");
      o.streams = static_cast<int>(n);
    } else if (a == "--seed") {
      if (!ParseU64(v, o.seed)) return Usage("bad --seed");
    } else if (a == "--loss" || a == "--dup" || a == "--reorder") {
      double& p = a == "--loss" ? o.loss : a == "--dup" ? o.dup : o.reorder;
      if (!ParseProb(v, p) || !(p >= 0 && p < 1)) return Usage(a + " must be in [0, 1)");
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (!haveBytes) return Usage("--bytes is required");
  base::Result<streampipe::Figures> f = streampipe::Run(o);
  if (!f) {
    std::fprintf(stderr, "streampipe: %s\n", f.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", streampipe::FiguresJSON(*f).c_str());
  if (f->streamsDiffering != 0) {
    std::fprintf(stderr, "streampipe: %d stream(s) differ\n", f->streamsDiffering);
    return 1;
  }
  return 0;
}
