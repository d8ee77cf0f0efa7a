#pragma once

#include "model/request_record.hpp"
#include "usage/pricing.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

namespace usage_test {

// Unix milliseconds of a local date and hour.
inline std::int64_t ms_at(int y, int m, int d, int hour = 12) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

inline gateway::RequestRecord rec(std::int64_t ts, std::string provider, std::string model,
                                  std::uint16_t status = 200) {
  gateway::RequestRecord r;
  r.ts = ts;
  r.id = "id" + std::to_string(ts);
  r.provider_id = std::move(provider);
  r.provider_name = "name-" + r.provider_id;
  r.upstream_model = std::move(model);
  r.model = r.upstream_model;
  r.status = status;
  return r;
}

// A pricing in which one provider prices one model and knows nothing else.
inline usage::Pricing one_price(std::string provider, std::string model, model::Price price) {
  model::Provider p;
  p.id = std::move(provider);
  model::ModelCfg m;
  m.id = std::move(model);
  m.price = price;
  p.models.push_back(std::move(m));
  return usage::Pricing::of({p});
}

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zz-usage-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace usage_test
