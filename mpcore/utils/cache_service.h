// The registration cache. The client keeps nothing: every registration asks the controller.
#pragma once

#include <string>

namespace corvane::utils {

class CacheService {
 public:
  virtual ~CacheService() = default;
  virtual std::string GetCache() = 0;
  virtual bool SetCache(const std::string& entry) = 0;
};

class CacheServiceImpl final : public CacheService {
 public:
  std::string GetCache() override { return {}; }
  bool SetCache(const std::string&) override { return true; }
};

}  // namespace corvane::utils
