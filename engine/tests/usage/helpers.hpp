/*
 * Builds the inputs the usage tests share: local timestamps, filled-in request records, a pricing
 * for one model, and whole files read or written in one call. The functions are inline so that
 * several test files can include them.
 */
#pragma once

#include "model/request_record.hpp"
#include "usage/pricing.hpp"

#include "support/temp_dir.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace usage_test {

// Unix milliseconds of a local date and hour.
inline std::int64_t ms_at(int y, int m, int d, int hour = 12) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  // Lets mktime find out whether daylight saving applies on that date, so the hour given is the
  // local one.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

inline gateway::RequestRecord rec(std::int64_t ts, std::string provider, std::string model,
                                  std::uint16_t status = 200) {
  gateway::RequestRecord r;
  r.ts = ts;
  // The id comes from the time alone, so records with equal times share it.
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

using test_support::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  // The stream closes on return, so the text can be read back straight after the call.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace usage_test
