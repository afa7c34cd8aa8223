// streampipe --bytes N --streams K --loss P --dup P --reorder P --seed S
// Prints one JSON line of figures; exits 1 when any stream's bytes differ, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag_set.h"
#include "tools/streampipe/stream_pipe.h"

namespace {

int Usage(const std::string& msg) {
  std::fprintf(stderr,
               "streampipe: %s\nusage: streampipe --bytes N [--streams K] [--loss P] "
               "[--dup P] [--reorder P] [--seed S]\n",
               msg.c_str());
  return 2;
}

// Each test covers a case strtoull lets through: errno catches overflow, end != s an empty text,
// *end a tail as in "12x", and the sign test "-1", which would wrap to 18446744073709551615. The
// value is written to out even on failure, so callers must check the result first.
bool ParseU64(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && s[0] != '-';
}

// Checks only the form, not the range: strtod also takes "nan" and "inf", which the caller's range
// test has to refuse.
bool ParseProb(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Read as text and checked here, so that each value keeps its own message and form.
  std::string bytes, streams, seed, loss, dup, reorder;
  base::FlagSet flags("streampipe");
  flags.String("bytes", &bytes, "", "bytes each stream moves (required)");
  flags.String("streams", &streams, "", "streams, 1..1000");
  flags.String("seed", &seed, "", "the link's random seed");
  flags.String("loss", &loss, "", "loss probability, [0, 1)");
  flags.String("dup", &dup, "", "duplication probability, [0, 1)");
  flags.String("reorder", &reorder, "", "reordering probability, [0, 1)");
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      return Usage("usage asked for");
    case base::FlagSet::Outcome::kError:
      return Usage(flags.ErrorText());
  }
  if (!flags.Args().empty()) return Usage("unexpected argument " + flags.Args()[0]);
  streampipe::Options o;
  if (flags.IsSet("bytes") && !ParseU64(bytes.c_str(), o.bytes)) return Usage("bad --bytes");
  if (flags.IsSet("streams")) {
    // The range is checked on the 64-bit value before the cast, since 4294967297 narrowed to a
    // 32-bit int would pass as 1.
    uint64_t n = 0;
    if (!ParseU64(streams.c_str(), n) || n < 1 || n > 1000)
      return Usage("--streams must be 1..1000");
    o.streams = static_cast<int>(n);
  }
  if (flags.IsSet("seed") && !ParseU64(seed.c_str(), o.seed)) return Usage("bad --seed");
  // Holds references, so ParseProb writes straight into the matching field of o; options not given
  // keep the defaults from Options.
  struct Probability {
    const char* name;
    const std::string& text;
    double& out;
  };
  for (const Probability& p : {Probability{"loss", loss, o.loss}, Probability{"dup", dup, o.dup},
                               Probability{"reorder", reorder, o.reorder}}) {
    // The range test is negated as a whole because NaN compares false with everything: !(p >= 0 &&
    // p < 1) refuses it, while p < 0 || p >= 1 would let it in.
    if (flags.IsSet(p.name) && (!ParseProb(p.text.c_str(), p.out) || !(p.out >= 0 && p.out < 1))) {
      return Usage(std::string("--") + p.name + " must be in [0, 1)");
    }
  }
  // Only absence is refused; "--bytes 0" is valid and gives streams that carry nothing but their
  // end.
  if (!flags.IsSet("bytes")) return Usage("--bytes is required");
  base::Result<streampipe::Figures> f = streampipe::Run(o);
  if (!f) {
    std::fprintf(stderr, "streampipe: %s\n", f.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", streampipe::FiguresJSON(*f).c_str());
  // The figures are already printed by now, so a run with differing streams still leaves its JSON
  // line on stdout and the verdict on stderr.
  if (f->streamsDiffering != 0) {
    std::fprintf(stderr, "streampipe: %d stream(s) differ\n", f->streamsDiffering);
    return 1;
  }
  return 0;
}
