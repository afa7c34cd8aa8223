/*
 * Turns linkem's command line into a RelayConfig, or into an error whose text says what was wrong.
 * The flag parser only records name and value pairs; a second pass walks them in order and fills
 * the config. Global settings are converted in ParseArgs itself, while link options lose their
 * direction prefix and go to LinkOption once for each direction they concern. The first bad value
 * ends the work, and the checks for required options come last.
 */
#include "tools/linkem/args.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/flag_set.h"
#include "base/format.h"

namespace linkem {

const char* const kUsage =
    "usage: linkem --listen IP:PORT --target IP:PORT [--seed N] [--duration D]\n"
    "              [--max-waiting N] [LINK OPTIONS]\n"
    "link options (plain: both directions; --up-NAME: listen->target; --down-NAME: back):\n"
    "  --rate-mbps R        bottleneck rate (0: none)\n"
    "  --queue-pkts Q       drop-tail queue behind the bottleneck (default 1000)\n"
    "  --delay-ms D         one-way delay (a number of ms, or 250us, 1.5s)\n"
    "  --jitter-ms J        uniform jitter of +-J, order kept\n"
    "  --loss P             random loss probability\n"
    "  --ge PGB:PBG:LG:LB   Gilbert-Elliott loss instead of --loss\n"
    "  --reorder P          share held back by --reorder-delay-ms (default 5), out of order\n"
    "  --dup P              share delivered twice\n"
    "  --outage A-B         drop everything offered from A to B after start (5s-8s); repeatable\n"
    "counters print as one JSON line on SIGUSR1 and at exit\n";

namespace {

// The end pointer must reach the terminator, so "0.5x" and an empty text are refused. A NaN fails
// the range comparisons and is refused too.
bool Prob(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0' && out >= 0 && out <= 1;
}

// strtod also reads "inf" and turns "1e999" into infinity; the finite check keeps these away from
// the integer conversions in the callers.
bool Number(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0' && std::isfinite(out) && out >= 0;
}

// Applies one link option to a direction; false when the name is not a link option, an error
// when its value is bad.
base::Result<bool> LinkOption(const std::string& name, const std::string& v, DirectionConfig& d) {
  // The name arrives here without its direction prefix, so a bad --up-ge is reported as --ge.
  auto bad = [&] { return base::Error::New(base::Sprintf("bad value %q for --%s", v, name)); };
  double x;
  if (name == "rate-mbps") {
    if (!Number(v, x)) return bad();
    // Megabits become bits per second: 1.5 gives 1500000.
    d.rateBps = static_cast<uint64_t>(std::llround(x * 1e6));
  } else if (name == "queue-pkts") {
    // Fractions are refused, but a whole number in exponent form passes, so "1e3" means 1000.
    if (!Number(v, x) || x != std::floor(x)) return bad();
    d.queuePkts = static_cast<size_t>(x);
  } else if (name == "delay-ms") {
    if (!ParseDurationMs(v, d.delay)) return bad();
  } else if (name == "jitter-ms") {
    if (!ParseDurationMs(v, d.jitter)) return bad();
  } else if (name == "reorder-delay-ms") {
    if (!ParseDurationMs(v, d.reorderDelay)) return bad();
  } else if (name == "loss") {
    if (!Prob(v, d.loss)) return bad();
  } else if (name == "reorder") {
    if (!Prob(v, d.reorder)) return bad();
  } else if (name == "dup") {
    if (!Prob(v, d.dup)) return bad();
  } else if (name == "ge") {
    GilbertElliott g;
    g.enabled = true;
    double* parts[] = {&g.pGoodToBad, &g.pBadToGood, &g.lossGood, &g.lossBad};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      size_t colon = v.find(':', pos);
      // A colon must follow each of the first three parts and none may follow the fourth.
      // "0.1:0.2:0" fails at i = 2, where no third colon is found; a fifth part fails at i = 3.
      if ((i < 3) != (colon != std::string::npos)) return bad();
      std::string part = v.substr(pos, i < 3 ? colon - pos : std::string::npos);
      if (!Prob(part, *parts[i])) return bad();
      pos = colon + 1;
    }
    // Stored only after all four parts have parsed, and with `enabled` set, which makes the model
    // ignore the plain loss probability.
    d.ge = g;
  } else if (name == "outage") {
    Outage o;
    if (!ParseOutage(v, o)) return bad();
    d.outages.push_back(o);
  } else {
    return false;
  }
  return true;
}

}  // namespace

base::Result<RelayConfig> ParseArgs(const std::vector<std::string>& args) {
  // Taken in the order given and applied after: a later option overrides an earlier one
  // (--up-loss after --loss), --outage adds up, and each value keeps its own message.
  std::vector<std::pair<std::string, std::string>> given;
  base::FlagSet flags("linkem");
  auto define = [&](const std::string& name) {
    // The callback runs during Parse, when the string passed to `define` may be gone, so it holds
    // its own copy of the name.
    flags.Func(name, "", [&given, name](std::string_view v) {
      given.emplace_back(name, std::string(v));
      return std::string();
    });
  };
  for (const char* name : {"listen", "target", "seed", "duration", "max-waiting"}) define(name);
  for (const char* name : {"rate-mbps", "queue-pkts", "delay-ms", "jitter-ms", "reorder-delay-ms",
                           "loss", "reorder", "dup", "ge", "outage"}) {
    for (const char* prefix : {"", "up-", "down-"}) define(std::string(prefix) + name);
  }
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      // main answers a lone -h or --help itself before calling ParseArgs, so mixing one with other
      // arguments ends here.
      return base::Error::New("-h and --help stand alone");
    case base::FlagSet::Outcome::kError:
      return base::Error::New(flags.ErrorText());
  }
  if (!flags.Args().empty()) {
    return base::Error::New(base::Sprintf("unexpected argument %q", flags.Args()[0]));
  }
  RelayConfig cfg;
  bool haveListen = false, haveTarget = false;
  for (const auto& [name, v] : given) {
    const std::string a = "--" + name;
    if (name == "listen" || name == "target") {
      auto addr = base::net::UDPAddr::Parse(v);
      if (!addr.ok()) return addr.error();
      (name == "listen" ? cfg.listen : cfg.target) = *addr;
      (name == "listen" ? haveListen : haveTarget) = true;
      continue;
    }
    double x;
    if (name == "seed" || name == "max-waiting") {
      if (!Number(v, x) || x != std::floor(x)) {
        return base::Error::New(base::Sprintf("bad value %q for --%s", v, name));
      }
      if (name == "seed") {
        cfg.seed = static_cast<uint64_t>(x);
      } else {
        cfg.maxWaiting = static_cast<size_t>(x);
      }
      continue;
    }
    if (name == "duration") {
      if (!ParseDurationMs(v, cfg.duration)) {
        return base::Error::New(base::Sprintf("bad value %q for --duration", v));
      }
      continue;
    }
    std::vector<DirectionConfig*> dirs;
    std::string opt = name;
    // rfind with position 0 tests just the start of the name: "up-loss" goes to cfg.up as "loss".
    if (name.rfind("up-", 0) == 0) {
      dirs = {&cfg.up};
      opt = name.substr(3);
    } else if (name.rfind("down-", 0) == 0) {
      dirs = {&cfg.down};
      opt = name.substr(5);
    } else {
      dirs = {&cfg.up, &cfg.down};
    }
    for (DirectionConfig* d : dirs) {
      auto known = LinkOption(opt, v, *d);
      if (!known.ok()) return known.error();
      if (!*known) return base::Error::New(base::Sprintf("unknown option %s", a));
    }
  }
  if (!haveListen || !haveTarget) return base::Error::New("--listen and --target are required");
  // An address such as ":2" parses with a zero IP. That is accepted for --listen, but the relay
  // needs a real destination to send to.
  if (cfg.target.ip.IsZero()) return base::Error::New("--target needs an IP address");
  return cfg;
}

}  // namespace linkem
