/*
 * Maps the numeric environment option to a short name and to a list of controller addresses. Both
 * switches have to agree on the same numbers, and a number they do not list, such as 0 or 2,
 * selects production instead of an error.
 */
#include "mpcore/register/controller_endpoints.h"

#include "mpcore/utils/settings.h"

namespace corvane::register_ {

std::string_view EnvName(int64_t regEnv) {
  switch (regEnv) {
    case -2: return "pre";
    case -1: return "test";
    case 1: return "intl";
    default: return "prod";
  }
}

// The second argument of each SettingList call is the comma-separated default passed beside the
// setting's name.
std::vector<std::string> ControllerEndpoints(int64_t regEnv) {
  switch (regEnv) {
    case -2:
      return utils::SettingList("CORVANE_CONTROLLER_PRE",
                                "ctl1.pre.example.net:443,ctl2.pre.example.net:443");
    case -1:
      return utils::SettingList("CORVANE_CONTROLLER_TEST",
                                "ctl1.test.example.net:443,ctl2.test.example.net:443");
    case 1:
      return utils::SettingList("CORVANE_CONTROLLER_INTL",
                                "ctl1.intl.example.net:443,ctl2.intl.example.net:443");
    default:
      return utils::SettingList("CORVANE_CONTROLLER_PROD",
                                "ctl1.example.net:443,ctl2.example.net:443");
  }
}

}  // namespace corvane::register_
